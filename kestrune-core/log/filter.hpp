#pragma once
// The level filter: comma-separated directives, each either a level
// ("debug"), a target with a level ("kestrune_core::connection=trace") or a
// bare target (everything from it). A target directive covers that module
// and the modules below it; the longest matching one wins. Targets that no
// directive covers are off unless a bare level is given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::log {

class Filter {
 public:
  // Everything from `level` up, for every target.
  explicit Filter(Level level = Level::Info) : default_(level) {}

  static Result<Filter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  // The lowest level let through for `target`; nothing when it is off.
  std::optional<Level> level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nothing: off
  };
  std::optional<Level> default_;
  std::vector<Directive> directives_;
};

// parse("off") style level names; nothing for an unknown word. `off` gives an empty inner optional.
std::optional<std::optional<Level>> parse_level(std::string_view word);

}  // namespace kestrune::core::log
