/*
 * Turns a comma-separated filter text into a default level plus a list of target directives, then
 * answers from these which level a target needs. Parsing sorts each trimmed piece into a level
 * word, a bare target or a target=level pair, and the first bad piece rejects the whole text.
 * Lookup takes the longest covering directive and falls back to the default only when none covers
 * the target.
 */
#include "kestrune-core/log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace kestrune::core::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// A directive for "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // For the directive "a::b", the target "a::bc" shares the prefix but leaves "c", which does not
  // start with "::", so it is not covered.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<std::optional<Level>> parse_level(std::string_view word) {
  std::string w;
  for (char c : word) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "trace") return std::optional<Level>(Level::Trace);
  if (w == "debug") return std::optional<Level>(Level::Debug);
  if (w == "info") return std::optional<Level>(Level::Info);
  if (w == "warn") return std::optional<Level>(Level::Warn);
  if (w == "error") return std::optional<Level>(Level::Error);
  if (w == "off") return std::optional<Level>();
  return std::nullopt;
}

Result<Filter, std::string> Filter::parse(std::string_view text) {
  Filter f;
  // The constructor starts at Info; clearing it leaves uncovered targets off until a bare level
  // turns up.
  f.default_.reset();
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    // Empty pieces are skipped, so "info,," parses, while "," alone ends as an empty filter.
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Level words are tried first, so a module named "debug" needs the form "debug=trace".
        if (auto lvl = parse_level(part)) {
          f.default_ = *lvl;
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), Level::Trace});
        } else {
          return err("invalid filter directive: " + std::string(part));
        }
      } else {
        auto target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !lvl) return err("invalid filter directive: " + std::string(part));
        // A later directive for the same target replaces an earlier one.
        std::erase_if(f.directives_, [&](const Directive& d) { return d.target == target; });
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return err(std::string("empty filter"));
  return f;
}

std::optional<Level> Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  // A winning directive may hold no level, so "info,a=off" silences "a" instead of falling back to
  // Info.
  return best ? best->level : default_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  auto min = level_for(target);
  // Relies on Level being declared from Trace up to Error.
  return min && level >= *min;
}

}  // namespace kestrune::core::log
