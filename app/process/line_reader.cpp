/*
 * Cuts a descriptor's bytes into lines through one fixed buffer, in which start_ to end_ marks
 * what was read but not yet handed out. read_line looks for a line feed there, passes the bytes to
 * keep, which enforces the limit, and refills the buffer only once it is used up. A nonzero
 * dropped_ means that the current line was cut; end_line reports and resets it.
 */
#include "app/process/line_reader.hpp"

#include <algorithm>
#include <span>

#include "app/process/log_target.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::process {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length a lead byte announces; 1 for anything else.
std::size_t sequence_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// How many bytes at the end of `s` are an unfinished UTF-8 character.
std::size_t unfinished_tail(std::string_view s) {
  // Steps back over the continuation bytes to their lead byte. For a text ending in E2 82, one is
  // seen and the lead announces 3; 3 > 2, so 2 bytes are unfinished. With E2 82 AC it is 3 > 3,
  // and the answer is 0.
  std::size_t i = s.size();
  std::size_t seen = 0;
  while (i > 0 && seen < 4 && continuation(s[i - 1])) {
    --i;
    ++seen;
  }
  if (i == 0) return 0;
  const std::size_t want = sequence_length(s[i - 1]);
  return want > seen + 1 ? seen + 1 : 0;
}

}  // namespace

LineReader::LineReader(platform::OwnedFd fd, std::size_t max_line)
    : fd_(std::move(fd)), max_line_(max_line), buffer_(kReadChunkBytes) {}

void LineReader::keep(std::string& line, std::string_view bytes) {
  // With a limit of 65536 and 65530 bytes kept, 6 of 100 new bytes fit and 94 are dropped.
  const std::size_t room = line.size() < max_line_ ? max_line_ - line.size() : 0;
  const std::size_t taken = std::min(room, bytes.size());
  line.append(bytes.substr(0, taken));
  if (taken == bytes.size()) return;
  if (dropped_ == 0) {
    // The cut goes between characters, so the kept part stays valid text.
    const std::size_t tail = unfinished_tail(line);
    line.resize(line.size() - tail);
    dropped_ += tail;
  }
  dropped_ += bytes.size() - taken;
}

void LineReader::end_line(const std::string& line) {
  if (dropped_ == 0) return;
  core::log::warn(kProcessTarget, kLongLineLog, {{"kept", without_line_ending(line).size()}, {"dropped", dropped_}});
  dropped_ = 0;
}

bool LineReader::read_line(std::string& line) {
  line.clear();
  dropped_ = 0;
  while (true) {
    const auto* begin = buffer_.data() + start_;
    const auto* end = buffer_.data() + end_;
    const auto* nl = std::find(begin, end, std::uint8_t{'\n'});
    const std::string_view chunk(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nl - begin));
    keep(line, chunk);
    if (nl != end) {
      // Added past the limit, so a cut line can be one byte longer than max_line_.
      line.push_back('\n');
      start_ += chunk.size() + 1;
      end_line(line);
      return true;
    }
    start_ = end_ = 0;
    // Worked out before end_line, which resets dropped_. A last line without a line feed is thus
    // still returned, and the next call answers false.
    const bool had_line = !line.empty() || dropped_ > 0;
    if (done_) {
      end_line(line);
      return had_line;
    }
    auto n = platform::read_some(fd_, std::span<std::uint8_t>(buffer_));
    if (!n) {
      // A failed read ends the stream, and the line it interrupted with it.
      done_ = true;
      line.clear();
      dropped_ = 0;
      return false;
    }
    if (*n == 0) {
      done_ = true;
      fd_.reset();
      end_line(line);
      return had_line;
    }
    end_ = *n;
  }
}

void reuse_line_buffer(std::string& line) {
  if (line.capacity() > kMaxKeptLineCapacity) {
    // clear() would keep the capacity; the swap with a temporary frees it.
    std::string().swap(line);
  } else {
    line.clear();
  }
}

std::string_view without_line_ending(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    // A carriage return goes only together with a line feed: "a\r\n" becomes "a", but "a\r" stays.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

}  // namespace kestrune::app::process
