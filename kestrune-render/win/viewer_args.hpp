#pragma once
// The viewer's command line and the small part of SDP it reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-render/stream/video_codec.hpp"
#include "platform/udp.hpp"

namespace kestrune::render::win {

using stream::VideoCodec;

struct ViewerArgs {
  std::uint64_t parent_window = 0;  // 0: not given or not valid
  std::optional<std::string> sdp_path;
};

struct SdpInfo {
  std::uint16_t port = 0;  // 0: the file names none
  VideoCodec codec = VideoCodec::H264;
  // The IPv4 address of the connection line ("c=IN IP4 <address>"), where the
  // receiver binds; loopback when the file names none (the application relays
  // the media to us).
  platform::IpAddress address = platform::IpAddress::loopback_v4();
  // The senders of the including source filters that apply to that address
  // ("a=source-filter: incl IN IP4 * <source>...").
  std::vector<platform::IpAddress> sources;
  // The rtpmap's encoding when it names one this viewer does not decode
  // ("VP8/90000"); the codec then stays H.264, as for any other name.
  std::optional<std::string> unknown_encoding;
};

inline constexpr std::string_view kSdpNotRegular = "not a regular file";
inline constexpr std::string_view kSdpTooLarge = "larger than 64 KiB";
// The stream description is read whole and is never more than a few lines.
constexpr std::size_t kMaxSdpBytes = 64 * 1024;

// True when any argument, the program's name included, is exactly "--probe".
bool wants_probe(std::span<const std::string> argv);

// The arguments after the program's name; never fails.
ViewerArgs parse_viewer_args(std::span<const std::string> args);

// "0x2A", "0X2a", "42", "+42" (blanks around allowed); 0 for anything else.
std::uint64_t parse_window_handle(std::string_view text);

SdpInfo parse_sdp_text(std::string_view text);
// Only a regular file (a link to one is followed) of at most 64 KiB, opened
// without blocking. The error is kSdpNotRegular, kSdpTooLarge, the system's
// text for a failed read, or the UTF-8 complaint.
Result<SdpInfo, std::string> parse_sdp_file(const std::string& path);

}  // namespace kestrune::render::win
