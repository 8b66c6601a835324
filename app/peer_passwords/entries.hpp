#pragma once
// The one member-wise reader and the one compact writer of saved password
// entries, shared by the vault's items document and anyone else who holds
// the map as JSON.

#include <string>

#include "app/peer_passwords/store.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::peer_passwords {

// Lenient: a value that is not an object is an empty map; a string member is
// a password at "t" 0; an object member needs "t" (an unsigned number) and
// may leave out "p" (a string or null); [p, t] reads like the object; a
// member that does not read is skipped and the rest kept. A later duplicate
// name replaces an earlier one.
Store map_from_json(const core::json::Value& value);

// Compact JSON, members in byte order of the identifiers, each {"p":..,"t":..}
// with "p" always written (null for a removal marker); invalid UTF-8 is
// written as U+FFFD. An entry that holds only a sealed text that does not
// open here is neither a password nor a marker, so it is left out.
std::string vault_map_text(const Store& store);

}  // namespace kestrune::app::peer_passwords
