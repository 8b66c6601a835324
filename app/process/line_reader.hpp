#pragma once
// A child's output read line by line: reads of 8192 bytes at most, each line
// up to and including its line feed. A line keeps at most 64 KiB: the rest of
// it, up to its line feed, is read and dropped, and said once in a WARN when
// the line ends, so a child that writes without line feeds cannot grow this
// process. The caller's line buffer is reused and released once a long line
// has grown it beyond 64 KiB.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.hpp"

namespace kestrune::app::process {

inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::size_t kMaxKeptLineCapacity = 65536;
inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::string_view kLongLineLog = "child output line too long; the rest of it was dropped";

class LineReader {
 public:
  explicit LineReader(platform::OwnedFd fd, std::size_t max_line = kMaxLineBytes);

  // Replaces `line` with the next line (the last one may lack its line feed).
  // A longer line is cut to the limit, at a whole UTF-8 character, and keeps
  // its line feed. False at the end of the stream or on a read error.
  bool read_line(std::string& line);

 private:
  // Appends what fits of `bytes` to `line`; counts the rest as dropped.
  void keep(std::string& line, std::string_view bytes);
  void end_line(const std::string& line);

  platform::OwnedFd fd_;
  std::size_t max_line_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t dropped_ = 0;  // of the line being read
  bool done_ = false;
};

// Empties the buffer for the next line; frees it when it grew too big.
void reuse_line_buffer(std::string& line);

// The line without its ending: a line feed, and a carriage return before it.
std::string_view without_line_ending(std::string_view line);

}  // namespace kestrune::app::process
