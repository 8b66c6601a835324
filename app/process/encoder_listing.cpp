#include "app/process/encoder_listing.hpp"

#include <thread>

#include "app/process/owned_child.hpp"
#include "app/process/probes.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::handlers {

namespace pipeline = core::pipeline;
using pipeline::EncoderBackend;
using pipeline::VideoCodec;

std::string ffmpeg_encoders(std::string_view ffmpeg, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  process::PipedSpec spec;
  spec.program = std::string(ffmpeg);
  spec.args = {"-hide_banner", "-encoders"};
  spec.hide_window = true;
  auto started = process::spawn_piped(spec, false);
  if (!started) return {};
  platform::ChildRecord child = started->transfer();
  // Read while the child runs: the listing is larger than a pipe holds. A
  // child ended at the deadline closes the pipe and so ends the read.
  std::string raw;
  std::thread reader([&raw, fd = std::move(child.output)] {
    std::vector<std::uint8_t> buffer(8192);
    while (true) {
      auto n = platform::read_some(fd, std::span<std::uint8_t>(buffer));
      if (!n || *n == 0) return;
      raw.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
  });
  const auto outcome = process::wait_with_deadline(child, until, process::kProbePoll);
  if (outcome.kind == process::WaitOutcome::Kind::Error) process::kill_and_reap(child);
  reader.join();
  if (outcome.kind != process::WaitOutcome::Kind::Exited) return {};
  return core::text::to_valid_utf8(raw);
}

namespace {

constexpr EncoderBackend kListingOrder[] = {
    EncoderBackend::Nvenc,        EncoderBackend::Amf,   EncoderBackend::Vaapi,
    EncoderBackend::Qsv,          EncoderBackend::Vulkan, EncoderBackend::VideoToolbox,
    EncoderBackend::MediaFoundation, EncoderBackend::Rkmpp, EncoderBackend::Software};

}  // namespace

std::vector<VideoCodec> listed_codecs(EncoderBackend backend, std::string_view listing) {
  std::vector<VideoCodec> out;
  for (VideoCodec c : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    const auto name = pipeline::encoder_name(backend, c);
    if (name && listing.find(*name) != std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::vector<EncoderBackend> listed_encoders(std::string_view listing) {
  std::vector<EncoderBackend> out;
  for (EncoderBackend b : kListingOrder) {
    if (!listed_codecs(b, listing).empty()) out.push_back(b);
  }
  return out;
}

}  // namespace kestrune::app::handlers
