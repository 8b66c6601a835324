/*
 * Asks a short-lived encode session which codec GUIDs it supports and turns the known ones into a
 * codec list. Device, library and session are built in that order, each needed by a later step,
 * and a failure is returned as text. The GUIDs are read in two calls, first the count and then the
 * array sized from it.
 */
#include "kestrune-capture/encode/nvenc_probe.hpp"

#include <algorithm>

#include "kestrune-capture/capture/debug_log.hpp"
#include "kestrune-capture/encode/d3d_device.hpp"
#include "kestrune-capture/encode/nvenc_library.hpp"

namespace kestrune::capture::encode::nvenc {

namespace pe = platform::encoder;
using core::pipeline::VideoCodec;

Result<std::vector<VideoCodec>, std::string> probe_codecs(const ProbeDeps& deps) {
  const DebugLog log = deps.debug_log ? deps.debug_log : DebugLog([](std::string_view l) { capture_debug_log(l); });
  KR_TRY(const pe::DevicePair device, d3d::create_nvidia_device(*deps.graphics, log));
  // Locals are destroyed in reverse order, so the session ends while the module behind its release
  // entries is still loaded.
  KR_TRY(NvencLibrary library, load(*deps.runtime));
  const pe::FunctionTable& table = *library.table;
  KR_TRY(NvencSession session, open_session(table, *device.device, log));
  if (!table.get_encode_guid_count) return err(missing(kGetEncodeGuidCount));
  if (!table.get_encode_guids) return err(missing(kGetEncodeGuids));
  std::uint32_t count = 0;
  pe::Status status = table.get_encode_guid_count(session.encoder, &count);
  if (status != pe::kSuccess) return err(call_error(kGuidCountCall, status, table, session.encoder));
  std::vector<VideoCodec> codecs;
  // No GUIDs is a successful, empty answer, and the second query is skipped.
  if (count == 0) return codecs;
  std::vector<pe::Guid> guids(count);
  std::uint32_t got = 0;
  status = table.get_encode_guids(session.encoder, guids.data(), count, &got);
  if (status != pe::kSuccess) return err(call_error(kGuidsCall, status, table, session.encoder));
  // Keeps just the entries reported as written, and never grows past the buffer: count 3 with got
  // 2 leaves 2, got 5 leaves 3.
  guids.resize(std::min(got, count));
  const auto has = [&](const pe::Guid& g) { return std::find(guids.begin(), guids.end(), g) != guids.end(); };
  if (has(pe::kCodecH264Guid)) codecs.push_back(VideoCodec::H264);
  if (has(pe::kCodecHevcGuid)) codecs.push_back(VideoCodec::Hevc);
  if (has(pe::kCodecAv1Guid)) codecs.push_back(VideoCodec::Av1);
  return codecs;
}

}  // namespace kestrune::capture::encode::nvenc
