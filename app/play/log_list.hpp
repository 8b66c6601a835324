#pragma once
// A list of texts as one log field value: ["a", "b"].

#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/text/text.hpp"

namespace kestrune::app::play {

inline std::string log_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::text::debug_quote(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace kestrune::app::play
