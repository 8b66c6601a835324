/*
 * Descends through object members and array elements to any depth and overwrites the strings it
 * meets in place, so the tree's shape stays.
 */
#include "kestrune-core/crypto/wipe_json.hpp"

#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::core::crypto {

void wipe_texts(json::Value& v) {
  if (auto* text = v.if_string()) {
    wipe_text(*text);
  } else if (auto* obj = v.if_object()) {
    for (auto& m : *obj) wipe_texts(m.value);
  } else if (auto* arr = v.if_array()) {
    for (auto& e : *arr) wipe_texts(e);
  }
}

}  // namespace kestrune::core::crypto
