#pragma once
// Overwriting the texts a JSON value holds (a sign-in's password, a page
// call's arguments) before the value is freed.

#include "kestrune-core/json/value.hpp"

namespace kestrune::core::crypto {

// Every string inside `v`, at any depth, is wiped (and left empty).
void wipe_texts(json::Value& v);

}  // namespace kestrune::core::crypto
