/*
 * Defines the request a viewer sends to start a stream and binds it to JSON. The enumerations get
 * their text names before the record that uses them is bound, and each struct member is tied to
 * its key in a separate list after the struct. A new member therefore needs an entry in that list
 * as well, or it stays out of the JSON.
 */
#pragma once
// The viewer's stream request and the three enumerations it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/pipeline/types.hpp"
#include "kestrune-core/service/wire/size_pair.hpp"

namespace kestrune::core::pipeline {

// These strings are the JSON spellings, kept apart from the C++ names: renaming an enumerator
// leaves the format alone, while changing a string alters it for both ends.
KR_JSON_ENUM(GopMode, json::name(GopMode::normal, "normal"), json::name(GopMode::short_gop, "short_gop"),
             json::name(GopMode::intra_refresh, "intra_refresh"))

}  // namespace kestrune::core::pipeline

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

enum class QualityPreset : std::uint8_t { latency, balanced, quality };
KR_JSON_ENUM(QualityPreset, json::name(QualityPreset::latency, "latency"),
             json::name(QualityPreset::balanced, "balanced"), json::name(QualityPreset::quality, "quality"))

// Also the recovery mode of the viewer's statistics.
using pipeline::GopMode;

// Also the settings' audio layout.
enum class ChannelLayout : std::uint8_t { stereo, surround51, surround71 };
KR_JSON_ENUM(ChannelLayout, json::name(ChannelLayout::stereo, "stereo"),
             json::name(ChannelLayout::surround51, "surround51"), json::name(ChannelLayout::surround71, "surround71"))

constexpr std::uint32_t channel_count(ChannelLayout layout) {
  switch (layout) {
    case ChannelLayout::surround51: return 6;
    case ChannelLayout::surround71: return 8;
    // Stereo shares the final return with values outside the enumeration, so the result is 2, 6 or
    // 8 and never 0.
    case ChannelLayout::stereo: break;
  }
  return 2;
}

struct StreamReq {
  std::uint16_t port = 0;
  std::string codec;
  // May be kEncoderAuto instead of a particular encoder's name.
  std::string encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint16_t audio_port = 0;
  // The only flag that starts out true; a request built in code carries sound unless this is
  // cleared.
  bool transmit_audio = true;
  bool mute_host = false;
  bool game_mode = false;
  std::uint32_t bitrate_kbps = 0;
  QualityPreset quality = QualityPreset::balanced;
  bool hdr = false;
  bool yuv444 = false;
  std::vector<std::string> decode_codecs;
  bool media_over_session = false;
  bool cursor_external = false;
  std::uint32_t display_idx = 0;
  // Optional, so that no window chosen stays distinct from a handle of 0. The type matches
  // WindowInfo::hwnd.
  std::optional<std::int64_t> window_hwnd;
  // The viewer pane's width and height.
  std::optional<SizePair> adapt;
  // channel_count turns this into a number of channels, 2 for the default.
  ChannelLayout audio_layout = ChannelLayout::stereo;
  // ClientStats reports its recovery mode with this same enumeration.
  GopMode loss_recovery = GopMode::normal;
  bool fec = false;
  bool fec_rs = false;

  // The defaulted comparison takes in new members by itself, unlike the JSON field list below.
  friend bool operator==(const StreamReq&, const StreamReq&) = default;

  static void write_json(json::Writer& w, const StreamReq& req);
  static bool read_json(json::Reader& r, StreamReq& out);
};

// Port, codec, encoder, width and height are bound without kDefault, as are the two optional
// members; the rest carry it. The list follows the struct because it takes pointers to its
// members.
KR_JSON_RECORD(StreamReq, "struct StreamReq", json::field("port", &StreamReq::port),
               json::field("codec", &StreamReq::codec), json::field("encoder", &StreamReq::encoder),
               json::field("width", &StreamReq::width), json::field("height", &StreamReq::height),
               json::field("fps", &StreamReq::fps, json::kDefault),
               json::field("audio_port", &StreamReq::audio_port, json::kDefault),
               json::field("transmit_audio", &StreamReq::transmit_audio, json::kDefault),
               json::field("mute_host", &StreamReq::mute_host, json::kDefault),
               json::field("game_mode", &StreamReq::game_mode, json::kDefault),
               json::field("bitrate_kbps", &StreamReq::bitrate_kbps, json::kDefault),
               json::field("quality", &StreamReq::quality, json::kDefault),
               json::field("hdr", &StreamReq::hdr, json::kDefault),
               json::field("yuv444", &StreamReq::yuv444, json::kDefault),
               json::field("decode_codecs", &StreamReq::decode_codecs, json::kDefault),
               json::field("media_over_session", &StreamReq::media_over_session, json::kDefault),
               json::field("cursor_external", &StreamReq::cursor_external, json::kDefault),
               json::field("display_idx", &StreamReq::display_idx, json::kDefault),
               json::field("window_hwnd", &StreamReq::window_hwnd),
               json::field("adapt", &StreamReq::adapt),
               json::field("audio_layout", &StreamReq::audio_layout, json::kDefault),
               json::field("loss_recovery", &StreamReq::loss_recovery, json::kDefault),
               json::field("fec", &StreamReq::fec, json::kDefault),
               json::field("fec_rs", &StreamReq::fec_rs, json::kDefault))

}  // namespace kestrune::core::service::wire
