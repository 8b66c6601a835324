#pragma once
// The worker that tries a stream's encoder candidates one after the other:
// ffmpeg started with the candidate, its progress watched for a first
// frame; the first that encodes keeps running in the stream's child group,
// and when none does the viewer and the local interface are told. A stream
// that was stopped or restarted meanwhile makes the worker end silently.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/process/child_group.hpp"
#include "app/process/child_progress.hpp"
#include "app/process/encoder_candidates.hpp"
#include "app/process/log_target.hpp"
#include "app/process/media_job.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/pipeline/types.hpp"

namespace kestrune::app::process {

inline constexpr std::string_view kSpawnFailed = "encode ffmpeg failed to spawn — trying next candidate";
inline constexpr std::string_view kNoFrames = "encode ffmpeg produced no frames — trying next candidate";
inline constexpr std::string_view kSettled = "encode fallback settled on a working encoder";
inline constexpr std::string_view kAllFailed = "all encode candidates failed — no video stream for this session";
inline constexpr std::string_view kCaptureInputFatal = "capture input";
inline constexpr std::string_view kMbitTargetKey = "stream.mbitTarget";
inline constexpr std::string_view kEncodeFailedKey = "host.encodeFailed";
inline constexpr std::string_view kSessionEvent = "session";
inline constexpr std::string_view kStreamKind = "stream";

inline constexpr std::chrono::milliseconds kFirstFrameWatch{4000};
inline constexpr std::chrono::milliseconds kFirstFramePoll{100};

// One capture-and-encode process, and what the worker needs to know of the
// stream start's first plan.
struct EncodePlan {
  core::pipeline::VideoEncodeRequest request;  // its gpu_scale is the zero-copy flag
  bool ddagrab_cuda_ok = false;                // the ddagrab-to-CUDA probe succeeded
  CaptureKind planned_capture = CaptureKind::X11grab;
};

// The ffmpeg arguments of one candidate, without the program.
core::pipeline::ArgList encode_process_args(const EncodePlan& plan);

// The display names of the candidates' encoders in list order, joined with ", ".
std::string tried_encoders_text(const CandidateList& candidates);

// The session's bounded channel to the viewer; an offer never waits and is
// dropped when the channel is full or closed.
class StatusChannel {
 public:
  virtual ~StatusChannel() = default;
  virtual void offer(std::string text) = 0;
};

// Takes a new host statistics line for the session (and offers it to the
// viewer as the statistics do).
class HostStatistics {
 public:
  virtual ~HostStatistics() = default;
  virtual void host_line(std::string line) = 0;
};

// Events to the local user interface.
class UiEvents {
 public:
  virtual ~UiEvents() = default;
  virtual void emit(std::string_view event, const core::json::Value& payload) = 0;
};

// The pieces of the host statistics line the stream start prepared.
struct HostLinePieces {
  std::string first;
  std::string second;
  std::string third;
  std::string number;
};

struct FallbackTiming {
  std::chrono::milliseconds watch = kFirstFrameWatch;
  std::chrono::milliseconds poll = kFirstFramePoll;
};

struct FallbackJob {
  explicit FallbackJob(ChildScope s) : scope(std::move(s)) {}

  CandidateList candidates;
  EncodePlan plan;
  std::string ffmpeg;  // from tool_path
  ChildScope scope;    // the stream's encoder group at hand-over
  std::shared_ptr<EncodeStatsSink> stats_sink;
  EncoderBackend first_encoder = EncoderBackend::Auto;
  HostLinePieces line;
  std::shared_ptr<HostStatistics> host_stats;
  std::shared_ptr<StatusChannel> status;
  std::shared_ptr<UiEvents> events;
  std::string peer;
  std::uint64_t sid = 0;
  std::string tried;  // tried_encoders_text of the candidates
  FallbackTiming timing;
  MediaJob* job = nullptr;  // the application's when null
};

// Blocks until a candidate works, all failed, or the stream moved on; the
// stream start runs it on a thread of its own.
void run_encoder_fallback(FallbackJob job);

}  // namespace kestrune::app::process
