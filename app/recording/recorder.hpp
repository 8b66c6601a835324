#pragma once
// A recording: RTP datagrams (H.264 or H.265 video on payload type 96, Opus
// on 97) in, MP4 files out without re-encoding. The writer thread rebuilds
// access units, maps RTP time to 90 kHz, writes a transport stream of its own
// and pipes it into an ffmpeg child that copies it into MP4, starting a new
// part when the codec or the parameter sets change.
//
// Beside every "<name>.mp4" the writer keeps "<name>.ts", a journal of the
// bytes it gave ffmpeg, locked while the file records: when ffmpeg, the
// stream or this program dies, the journal is turned into the MP4, so a
// finished recording is never lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::recording {

inline constexpr std::string_view kRecorderTarget = "kestrune_app::recording::recorder";
// Linux keeps 15 bytes of a thread's name.
inline constexpr std::string_view kWriterThreadName = "kestrune-record";

inline constexpr std::string_view kFileStartsLog = "recorder: a file starts";
inline constexpr std::string_view kFileNotGoodLog = "recorder: the file is not good";
inline constexpr std::string_view kRecordingStopsLog = "recorder: the recording stops";
inline constexpr std::string_view kCodecChangedLog = "recorder: the stream codec changed";
inline constexpr std::string_view kQueueFullLog = "recorder: the queue was full and dropped datagrams";
inline constexpr std::string_view kJournalStopsLog = "recorder: the journal stops";
inline constexpr std::string_view kJournalRecoveredLog = "recorder: a journal became a file";
inline constexpr std::string_view kJournalKeptLog = "recorder: a journal could not become a file";

inline constexpr std::string_view kNoFreeName = "no free file name";
inline constexpr std::string_view kNoFilePrefix = "no file for the recording: ";
inline constexpr std::string_view kFfmpegDidNotStart = "ffmpeg did not start: ";
inline constexpr std::string_view kFfmpegNoInput = "ffmpeg has no input";
inline constexpr std::string_view kFfmpegDidNotWrite = "ffmpeg did not write the file";

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::string_view kRecordingsFolder = "Kestrune";

struct FileStarted {
  std::filesystem::path path;
};
struct Failed {
  std::string error;
};
using RecorderEvent = std::variant<FileStarted, Failed>;

struct RecorderConfig {
  std::string ffmpeg;
  std::filesystem::path dir;
  std::string stem;
  // Called on the writer thread; must never wait for Recorder::finish.
  std::function<void(const RecorderEvent&)> on_event;
  std::function<void()> request_keyframe;  // optional
};

struct RecordingOutcome {
  std::vector<std::filesystem::path> files;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
};

// A packet held as a borrowed slice that may already have a shared copy.
struct SharedPacket {
  ByteView bytes;
  std::shared_ptr<const Bytes> shared;
};

class RecorderFeed;

class Recorder {
 public:
  // Creates the folder, then starts the writer thread.
  static Result<Recorder, std::error_code> start(RecorderConfig config);

  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Without finish: the writer is told to stop and ends its file on its own.
  ~Recorder();

  // Never waits: a full queue drops the datagram and counts it. False once
  // the writer has gone.
  bool push(Bytes datagram, bool is_video);
  bool push(const std::shared_ptr<const Bytes>& datagram, bool is_video);
  // An audio datagram; the shared copy is made once and kept on the packet.
  bool push_shared(SharedPacket& packet);

  // Blocks until the writer has closed its last file (ffmpeg gets up to 20 s).
  RecordingOutcome finish();

  std::uint64_t lost() const;
  std::chrono::steady_clock::time_point started() const { return started_; }
  // A sending end that outlives nothing: once finish ran, its pushes answer false.
  RecorderFeed feed() const;
  // True until the writer thread has ended (finished, failed or told to stop).
  bool running() const;

  struct Shared;

 private:
  Recorder() = default;
  bool enqueue(Bytes owned, const std::shared_ptr<const Bytes>& shared, bool is_video);

  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::time_point started_{};
  std::thread writer_;
};

// A further sending end of a recorder's queue, for a forwarder that runs
// while the Recorder itself stays with its owner. Cheap to copy; pushing
// after the writer has gone answers false.
class RecorderFeed {
 public:
  RecorderFeed() = default;
  bool push(Bytes datagram, bool is_video);
  bool push(const std::shared_ptr<const Bytes>& datagram, bool is_video);
  bool push_shared(SharedPacket& packet);
  std::uint64_t lost() const;

 private:
  friend class Recorder;
  std::shared_ptr<Recorder::Shared> shared_;
};

// Replaces what a file name cannot hold: the reserved marks become "-",
// control characters a space, bidirectional marks go.
std::string clean_name(std::string_view text);
// "Kestrune <name> <YYYY-MM-DD HH-MM-SS>" from the cleaned name and the local time.
std::string file_stem(std::string_view name, const std::tm& local_time);

// The user's Videos folder joined with "Kestrune" (not created here).
std::filesystem::path recordings_dir(const core::fs::EnvLookup& env = core::fs::process_env);

// The SPS (and for H.265 the VPS) NAL units of a key unit, each behind its
// 4-byte big-endian length: a change starts a new part, a PPS alone does not.
Bytes parameter_set_fingerprint(ByteView unit, bool h265);

// The copy of a transport stream into MP4 that both the live pipe and the
// journal's remux use; `input` is "pipe:0" or the journal's path.
std::vector<std::string> copy_arguments(std::string_view input, bool h265, const std::filesystem::path& output);

struct RecoveredJournal {
  std::filesystem::path journal;
  std::filesystem::path file;  // the MP4 made, or the journal kept
  bool made = false;
};

// Turns every journal of the folder whose recorder has gone (its lock can be
// taken) into its MP4; a journal whose remux fails stays. Blocking.
std::vector<RecoveredJournal> recover_journals(const std::filesystem::path& dir, const std::string& ffmpeg);

}  // namespace kestrune::app::recording
