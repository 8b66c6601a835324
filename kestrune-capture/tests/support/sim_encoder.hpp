#pragma once
// An encoder on the simulated function table and graphics: a capture device
// of the encoder's vendor unless a test says otherwise, a test clock for the
// bridge's waits, the environment as a map, the debug log as lines, and the
// RTP sender sending inline into a recording socket.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrune-capture/encode/nvenc_encoder.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/encoder.hpp"
#include "platform/sim/encoder_devices.hpp"
#include "platform/sim/udp.hpp"
#include "support/sim_capture.hpp"

namespace kestrune::capture::testing {

struct SentUnit {
  std::uint32_t rtp_timestamp = 0;
  Bytes payload;  // of the unit's first packet
};

struct EncoderRig {
  platform::sim::SimEncodeRuntime runtime;
  platform::sim::SimGraphics graphics;
  platform::sim::ManualClock clock;
  RecordingSleeper sleeper{clock};
  std::map<std::string, std::string> env;
  std::vector<std::string> log;
  std::shared_ptr<platform::sim::RecordingUdpState> udp;
  platform::sim::SimDevice* capture = &graphics.make_device(platform::encoder::kEncoderVendorId);
  encode::EncoderParams params = [] {
    encode::EncoderParams p;
    p.dest = "rtp://127.0.0.1:5004";
    p.width = 64;
    p.height = 36;
    p.source_width = 64;
    p.source_height = 36;
    p.fps = 60;
    p.bitrate_kbps = 20000;
    p.low_latency = true;
    p.codec = encode::VideoCodec::H264;
    return p;
  }();

  encode::EncoderDeps deps() {
    encode::EncoderDeps d;
    d.runtime = &runtime;
    d.graphics = &graphics;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.debug_log = [this](std::string_view line) { log.emplace_back(line); };
    d.sender.env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTRUNE_RTP_INLINE") return std::string("1");
      return std::nullopt;
    };
    d.sender.open = [this](platform::IpFamily family)
        -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
      auto s = std::make_unique<platform::sim::RecordingUdpSocket>(family);
      udp = s->state();
      return std::unique_ptr<platform::UdpSocket>(std::move(s));
    };
    return d;
  }

  Result<std::unique_ptr<encode::NvencEncoder>, std::string> build() {
    return encode::NvencEncoder::create(params, capture->pair(), deps());
  }

  // What went out, one entry per datagram (the sim units are one packet each).
  std::vector<SentUnit> sent() const {
    std::vector<SentUnit> out;
    if (!udp) return out;
    for (const Bytes& d : udp->sent()) {
      SentUnit u;
      u.rtp_timestamp = static_cast<std::uint32_t>(d[4]) << 24 | static_cast<std::uint32_t>(d[5]) << 16 |
                        static_cast<std::uint32_t>(d[6]) << 8 | d[7];
      u.payload.assign(d.begin() + 12, d.end());
      out.push_back(std::move(u));
    }
    return out;
  }

  bool logged(std::string_view line) const {
    for (const auto& l : log) {
      if (l == line) return true;
    }
    return false;
  }
};

// A BGRA frame of the rig's source size.
struct RigFrame {
  explicit RigFrame(std::uint32_t w = 64, std::uint32_t h = 36) : pixels(std::size_t{w} * h * 4, 0x40) {
    texture.set(pixels, w, h);
  }
  Bytes pixels;
  platform::encoder::ImageTexture texture;
};

}  // namespace kestrune::capture::testing
