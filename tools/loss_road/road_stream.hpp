#pragma once
// A real encoded stream for the loss road: a moving picture with a noisy
// patch encoded by the capture encoder on libx264 with the host's settings,
// its RTP datagrams kept in memory, frame by frame.

#include <cstdint>
#include <filesystem>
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

// The same stream, encoded once per shape and kept in `dir` for the next
// process: the encode repeats exactly, and every road test would otherwise
// spend most of its time making it again. A cache file that cannot be read
// or written is not an error: the stream is encoded as without one.
Result<RoadStream, std::string> cached_stream(const StreamShape& shape, const std::filesystem::path& dir);

}  // namespace kestrune::tools::loss_road
