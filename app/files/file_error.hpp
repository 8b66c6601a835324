#pragma once
// The error of a step of receiving a file. Callers only tell "would block"
// (the chunk is thrown away and comes again) from everything else.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::app::files {

inline constexpr std::string_view kLogTarget = "kestrune_app::files";

struct FileError {
  enum class Kind : std::uint8_t { WouldBlock, Other };
  Kind kind = Kind::Other;
  std::string message;
  std::error_code code;  // set when the system refused

  static FileError other(std::string_view text) { return FileError{Kind::Other, std::string(text), {}}; }
  static FileError would_block(std::string_view text) {
    return FileError{Kind::WouldBlock, std::string(text), {}};
  }
  static FileError system(std::error_code ec) { return FileError{Kind::Other, ec.message(), ec}; }
  bool would_block() const { return kind == Kind::WouldBlock; }
};

}  // namespace kestrune::app::files
