#pragma once
// Leveled log records: a target (a module path such as
// "kestrune_core::connection::node"), a message and key-value fields.
//
//   log::warn(kTarget, kMessage, {{"peer", id}, {"attempt", 3}});
//
// Before init_logging nothing reaches an output, but capture sinks (tests) see every record.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrune::core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// One key-value field; the value is kept as its text.
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Field(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()) {}
  Field(std::string_view k, const std::error_code& v) : key(k), value(v.message()) {}
};

using Fields = std::initializer_list<Field>;

// Whether a record of this level and target reaches any output or capture.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, fields);
}

// A line that an outside sender can trigger (a peer's datagram, a server's
// frame): it reaches every output, but the day's log file keeps only so
// much of such lines (capped_file_sink.hpp), so a flood leaves room for the rest.
void write_outside(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void debug_outside(std::string_view target, std::string_view message, Fields fields = {}) {
  write_outside(Level::Debug, target, message, fields);
}
inline void warn_outside(std::string_view target, std::string_view message, Fields fields = {}) {
  write_outside(Level::Warn, target, message, fields);
}

// "message key=value key2=\"two words\"": the text part of one line.
std::string render(std::string_view message, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kestrune::core::log
