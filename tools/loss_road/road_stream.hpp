#pragma once
// A real encoded stream for the loss road: a moving picture with a noisy
// patch encoded by the capture encoder on libx264 with the host's settings,
// its RTP datagrams kept in memory, frame by frame.

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::tools::loss_road {

struct StreamShape {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 60;
  std::uint32_t kbps = 15000;  // the play start's ceiling for a viewer over the internet
  std::uint32_t seconds = 26;
  std::uint32_t seed = 1;  // the patch's noise
};

struct RoadStream {
  std::uint32_t fps = 0;
  // The datagrams of each frame in sending order (one RTP timestamp each).
  std::vector<std::vector<Bytes>> frames;
  std::size_t datagrams() const;
};

// The error says what could not be made (no libx264 here, an encode failure).
Result<RoadStream, std::string> encode_stream(const StreamShape& shape);

}  // namespace kestrune::tools::loss_road
