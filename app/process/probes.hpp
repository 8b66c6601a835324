#pragma once
// Whether an encoder really works here: a one-frame test encode in an ffmpeg
// child, answered once per (encoder, codec) for the life of the process, and
// the one-time check whether desktop-duplication frames map into CUDA.
// Every failure of a probe is the answer no; what a probe writes on its
// standard error goes to the debug log, nothing else is logged.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/process/media_job.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/pipeline/types.hpp"
#include "platform/process.hpp"

namespace kestrune::app::process {

using core::pipeline::EncoderBackend;
using core::pipeline::VideoCodec;

inline constexpr std::chrono::milliseconds kProbeDeadline{15000};
inline constexpr std::chrono::milliseconds kProbePoll{50};
// ffmpeg's own switch for leaving its standard input alone.
inline constexpr std::string_view kNoStdinArg = "-nostdin";
inline constexpr std::string_view kProbeOutputLog = "probe output";

struct ProbeTiming {
  std::chrono::milliseconds deadline = kProbeDeadline;
  std::chrono::milliseconds poll = kProbePoll;
};

// The answers of the test encodes; entries are never removed. The lock is
// held for the look-up and the insertion only, never while a test runs.
class ProbeCache {
 public:
  std::optional<bool> find(EncoderBackend backend, VideoCodec codec) const;
  void store(EncoderBackend backend, VideoCodec codec, bool works);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<EncoderBackend, VideoCodec>, bool> answers_;
};

// The process's.
ProbeCache& probe_cache();

struct WaitOutcome {
  enum class Kind : std::uint8_t { Exited, TimedOut, Error };
  Kind kind = Kind::Error;
  platform::ExitStatus status;  // when Exited
  platform::OsError error;      // when Error
};

// Polls the child until it exits or the deadline passes. Exited: its pipe
// ends are closed. TimedOut: it has been ended and reaped.
WaitOutcome wait_with_deadline(platform::ChildRecord& child, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds poll);

// Starts the command in the media job and waits at most the deadline; yes
// only when it exited by itself with status 0. Its standard error is read
// into the debug log. No child outlives the call.
bool run_probe_process(const platform::SpawnSpec& command, ProbeTiming timing = {}, MediaJob& job = media_job());

// Each line of a probe's error output as a DEBUG record.
void log_probe_lines(std::string_view program, std::string_view text);

// The test command: the ffmpeg path, "-nostdin" and the probe arguments;
// input and output the null device, errors a pipe for the debug log; none
// for a pair without an encoder.
std::optional<platform::SpawnSpec> encoder_test_command(std::string_view ffmpeg, EncoderBackend backend,
                                                        VideoCodec codec, std::string_view vaapi_device);

// Blocking: up to the deadline on a first question for a pair, at once after.
bool encoder_works(std::string_view ffmpeg, EncoderBackend backend, VideoCodec codec, std::string_view vaapi_device,
                   ProbeCache& cache = probe_cache(), ProbeTiming timing = {});

// What the NVIDIA encoder runtime reports it can encode, in its order.
using NvencCodecs = std::function<std::vector<VideoCodec>()>;

// Codecs of the family that the listing names and that work here, in codec
// order. Nvenc is never test-encoded: the runtime's codecs that are listed.
std::vector<VideoCodec> encoder_codecs(std::string_view ffmpeg, EncoderBackend backend, std::string_view vaapi_device,
                                       const NvencCodecs& nvenc_codecs, ProbeCache& cache = probe_cache(),
                                       ProbeTiming timing = {});

// The stream start's codec check, with the listing it already has.
bool encoder_codec_works(std::string_view ffmpeg, EncoderBackend backend, VideoCodec codec,
                         std::string_view vaapi_device, std::string_view listing, const NvencCodecs& nvenc_codecs,
                         ProbeCache& cache = probe_cache(), ProbeTiming timing = {});

struct ProbeContext {
  std::string ffmpeg;
  std::string vaapi_device;
  NvencCodecs nvenc_codecs;
  ProbeCache* cache = nullptr;  // the process's when null
  ProbeTiming timing;
};

// {"id":..,"backend":"ffmpeg","codecs":[..]}; nothing when no codec works.
std::optional<core::json::Value> encoder_caps_entry(EncoderBackend backend, const ProbeContext& context);

// "h264", "h265", "av1".
std::string_view codec_text(VideoCodec codec);

// The ddagrab-to-CUDA test command (made as the test encodes are).
platform::SpawnSpec ddagrab_cuda_command(std::string_view ffmpeg);

// Runs at most once per process; later calls answer the first one's result.
bool probe_ddagrab_cuda(std::string_view ffmpeg, ProbeTiming timing = {});

}  // namespace kestrune::app::process
