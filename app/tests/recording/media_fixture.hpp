/*
 * Gives tests real encoded media in two forms, both built on the encoder arguments from
 * video_args. annexb_units lets ffmpeg write a raw stream to a file and cuts it into access units;
 * capture_rtp binds local ports first, then starts ffmpeg and reads datagrams until it has exited
 * and the line is quiet. opus_payloads strips the RTP headers from such a capture. A failed ffmpeg
 * raises no error in capture_rtp, which returns what arrived, possibly nothing, so callers should
 * check the size.
 */
#pragma once
// Test media made by ffmpeg at test time: Annex-B access units, and RTP
// datagrams (H.264 or H.265 on payload type 96, Opus on 97) sent to
// 127.0.0.1 and captured here in their arrival order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"

namespace kestrune::app::recording::fixture {

enum class Video { H264, H265 };

// One access unit with its delimiter and start codes kept; key is set when one of its NAL units is
// a random access picture.
struct Unit {
  Bytes data;
  bool key = false;
};

struct Datagram {
  Bytes data;
  bool is_video = false;
  std::chrono::steady_clock::duration at{};  // since the capture began
};

// The command's standard output (bounded by timeout(1)).
inline std::string run_capture(const std::string& command) {
  std::string out;
  // popen runs the text in a shell, so quoting and redirections in it work. The exit status is
  // dropped: a failed command shows only in its output.
  FILE* p = ::popen(("timeout 120 " + command).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Empty lines are skipped, a trailing carriage return is cut and the last line needs no newline:
// "a\r\n\nb" gives a and b.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The spaces around the name keep libx264 from matching libx264rgb. Without ffmpeg the output is
// empty and the answer is false.
inline bool have_encoder(const std::string& name) {
  return run_capture("ffmpeg -hide_banner -encoders 2>/dev/null").find(" " + name + " ") != std::string::npos;
}

inline const char* encoder_of(Video v) { return v == Video::H264 ? "libx264" : "libx265"; }

// A key frame comes at least every rate frames, that is once a second, and B-frames are off so
// that pictures leave the encoder in display order. size has no effect on the result.
inline std::vector<std::string> video_args(Video v, const std::string& size, int rate) {
  std::vector<std::string> a = {"-c:v", encoder_of(v), "-pix_fmt", "yuv420p", "-g", std::to_string(rate), "-bf", "0"};
  if (v == Video::H264) {
    a.insert(a.end(), {"-preset", "ultrafast", "-tune", "zerolatency"});
  } else {
    a.insert(a.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error:bframes=0:repeat-headers=1"});
  }
  (void)size;
  return a;
}

// Access units of a test picture, split at the delimiters the encoder writes.
inline std::vector<Unit> annexb_units(const std::string& dir, Video v, double seconds, const std::string& size = "320x240",
                                      int rate = 25) {
  const std::string path = dir + (v == Video::H264 ? "/units.h264" : "/units.h265");
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + size +
                    ":rate=" + std::to_string(rate) + " -t " + std::to_string(seconds);
  for (const std::string& a : video_args(v, size, rate)) cmd += " " + kestrune::testing::shell_quote(a);
  cmd += v == Video::H264 ? " -x264-params aud=1 -f h264 " : " -f hevc ";
  cmd += kestrune::testing::shell_quote(path) + " 2>&1";
  if (v == Video::H265) {
    // The delimiter option goes with the other encoder parameters.
    const std::string from = "repeat-headers=1";
    // A second -x265-params would replace the first, so aud=1 is worked into the existing list.
    // The text searched for has to stay in video_args: when find fails, replace throws.
    cmd.replace(cmd.find(from), from.size(), "repeat-headers=1:aud=1");
  }
  run_capture(cmd);
  const std::string raw = kestrune::testing::read_file(path);
  std::vector<Unit> units;
  // The lengths are given because the strings start with zero bytes, where a plain literal would
  // end.
  const std::string aud = v == Video::H264 ? std::string("\0\0\0\1\x09", 5) : std::string("\0\0\0\1\x46", 5);
  std::size_t at = raw.find(aud);
  while (at != std::string::npos) {
    std::size_t next = raw.find(aud, at + aud.size());
    const std::string unit = raw.substr(at, (next == std::string::npos ? raw.size() : next) - at);
    Unit u;
    u.data.assign(unit.begin(), unit.end());
    for (std::size_t i = 0; i + 4 < unit.size(); ++i) {
      if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
        const auto h = static_cast<std::uint8_t>(unit[i + 3]);
        // The NAL type sits in different bits: for H.264 the low five, 0x65 giving 5 (IDR); for
        // H.265 the six above the lowest, 0x26 giving 19, inside the 16 to 21 range tested here.
        if (v == Video::H264 ? (h & 0x1F) == 5 : ((h >> 1) & 0x3F) >= 16 && ((h >> 1) & 0x3F) <= 21) u.key = true;
      }
    }
    units.push_back(std::move(u));
    at = next;
  }
  return units;
}

// A bound UDP socket on 127.0.0.1 with its even port (RTCP goes to the odd one, bound too).
struct RtpPorts {
  int rtp = -1;
  int rtcp = -1;
  std::uint16_t port = 0;
  // Port 0 lets the kernel choose. An odd choice such as 40001 is closed and tried again; 40002 is
  // kept if 40003 can be bound too. After 50 misses port stays 0 and both descriptors stay -1.
  RtpPorts() {
    for (int tries = 0; tries < 50 && port == 0; ++tries) {
      int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int size = 8 << 20;
      ::setsockopt(a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
      const std::uint16_t p = ntohs(addr.sin_port);
      if (p % 2 != 0 || p == 65534) {
        ::close(a);
        continue;
      }
      int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      addr.sin_port = htons(static_cast<std::uint16_t>(p + 1));
      if (::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(a);
        ::close(b);
        continue;
      }
      rtp = a;
      rtcp = b;
      port = p;
    }
  }
  ~RtpPorts() {
    if (rtp >= 0) ::close(rtp);
    if (rtcp >= 0) ::close(rtcp);
  }
  // A copy would close the same descriptors a second time.
  RtpPorts(const RtpPorts&) = delete;
  RtpPorts& operator=(const RtpPorts&) = delete;
  std::string url() const { return "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1200"; }
};

struct CaptureSpec {
  std::optional<Video> video;
  bool audio = false;
  double seconds = 2.0;
  bool realtime = false;  // sent at the media's own rate
  std::string size = "320x240";
  int rate = 25;
  std::vector<std::string> video_extra;  // after the encoder's own arguments
  std::string picture_filter;            // after the test picture, e.g. ",noise=..."
};

// Runs ffmpeg and keeps what reaches the ports, in arrival order.
inline std::vector<Datagram> capture_rtp(const std::string& dir, const CaptureSpec& spec) {
  RtpPorts vport, aport;
  std::vector<std::string> argv = {"timeout", "120", "ffmpeg", "-hide_banner", "-loglevel", "error"};
  if (spec.realtime) argv.push_back("-re");
  const std::string t = std::to_string(spec.seconds);
  if (spec.video) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "testsrc=size=" + spec.size + ":rate=" + std::to_string(spec.rate) + spec.picture_filter,
                 "-t", t});
  }
  // ffmpeg applies an option to the next file named after it. With both sources, the first -t
  // limits the sine input and this one the video output; with audio alone it limits the audio
  // output.
  if (spec.audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", t});
  int input = 0;
  if (spec.video) {
    argv.insert(argv.end(), {"-map", std::to_string(input++) + ":v"});
    for (const std::string& a : video_args(*spec.video, spec.size, spec.rate)) argv.push_back(a);
    argv.insert(argv.end(), spec.video_extra.begin(), spec.video_extra.end());
    argv.insert(argv.end(), {"-bsf:v", "dump_extra", "-payload_type", "96", "-f", "rtp", vport.url()});
  }
  if (spec.audio) {
    argv.insert(argv.end(), {"-map", std::to_string(input) + ":a", "-c:a", "libopus", "-ac", "2", "-b:a", "64k",
                             "-payload_type", "97", "-f", "rtp", aport.url()});
  }
  std::vector<Datagram> got;
  const auto begin = std::chrono::steady_clock::now();
  // The sockets are bound by now, so the first datagrams wait in the kernel even if they arrive
  // before the loop runs.
  kestrune::testing::Child ff = kestrune::testing::Child::spawn(argv, {}, dir + "/ffmpeg-rtp.log");
  if (!ff.running()) return got;
  bool exited = false;
  auto exited_at = std::chrono::steady_clock::time_point::max();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{vport.rtp, POLLIN, 0}, {aport.rtp, POLLIN, 0}};
    const int n = ::poll(fds, 2, 20);
    if (n > 0) {
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t len = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (len <= 0) continue;
        got.push_back({Bytes(buf.begin(), buf.begin() + len), i == 0, std::chrono::steady_clock::now() - begin});
      }
      // The exit is looked at only when a poll of 20 ms finds nothing, so datagrams already queued
      // are read first.
      continue;
    }
    if (!exited && ff.wait_exit(std::chrono::milliseconds(0))) {
      exited = true;
      exited_at = std::chrono::steady_clock::now();
    }
    // What was sent before the exit is read within a few polls after it.
    if (exited && std::chrono::steady_clock::now() - exited_at > std::chrono::milliseconds(100)) break;
  }
  return got;
}

inline std::vector<Datagram> capture_rtp(const std::string& dir, std::optional<Video> video, bool audio, double seconds) {
  CaptureSpec spec;
  spec.video = video;
  spec.audio = audio;
  spec.seconds = seconds;
  return capture_rtp(dir, spec);
}

// The Opus packets: ffmpeg writes neither CSRCs nor extensions.
inline std::vector<Bytes> opus_payloads(const std::vector<Datagram>& datagrams) {
  std::vector<Bytes> out;
  for (const Datagram& d : datagrams) {
    // The fixed RTP header is 12 bytes; a datagram no longer than that has no payload and is left
    // out.
    if (!d.is_video && d.data.size() > 12) out.emplace_back(d.data.begin() + 12, d.data.end());
  }
  return out;
}

}  // namespace kestrune::app::recording::fixture
