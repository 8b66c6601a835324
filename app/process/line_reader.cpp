#include "app/process/line_reader.hpp"

#include <algorithm>
#include <span>

namespace kestrune::app::process {

LineReader::LineReader(platform::OwnedFd fd) : fd_(std::move(fd)), buffer_(kReadChunkBytes) {}

bool LineReader::read_line(std::string& line) {
  line.clear();
  while (true) {
    const auto* begin = buffer_.data() + start_;
    const auto* end = buffer_.data() + end_;
    const auto* nl = std::find(begin, end, std::uint8_t{'\n'});
    if (nl != end) {
      line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nl + 1 - begin));
      start_ += static_cast<std::size_t>(nl + 1 - begin);
      return true;
    }
    line.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    start_ = end_ = 0;
    if (done_) return !line.empty();
    auto n = platform::read_some(fd_, std::span<std::uint8_t>(buffer_));
    if (!n) {
      // A failed read ends the stream, and the line it interrupted with it.
      done_ = true;
      line.clear();
      return false;
    }
    if (*n == 0) {
      done_ = true;
      fd_.reset();
      return !line.empty();
    }
    end_ = *n;
  }
}

void reuse_line_buffer(std::string& line) {
  if (line.capacity() > kMaxKeptLineCapacity) {
    std::string().swap(line);
  } else {
    line.clear();
  }
}

std::string_view without_line_ending(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

}  // namespace kestrune::app::process
