#include "app/recording/recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>

#include "app/process/line_reader.hpp"
#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "app/recording/ts.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-render/stream/assembler.hpp"
#include "kestrune-render/stream/reorder_buffer.hpp"
#include "kestrune-render/stream/video_codec.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::recording {
namespace {

namespace log = core::log;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using render::stream::AccessUnit;
using render::stream::AccessUnitAssembler;
using render::stream::VideoCodec;

constexpr std::uint8_t kVideoPayloadType = 96;
constexpr std::uint8_t kAudioPayloadType = 97;
constexpr auto kWake = milliseconds(5);
constexpr auto kReorderDelay = milliseconds(250);
constexpr auto kPrerollAge = milliseconds(1500);
constexpr std::uint64_t kPrerollBytes = 64ull * 1024 * 1024;
constexpr auto kRecentAudio = milliseconds(2000);
constexpr auto kKeyframeEvery = milliseconds(1000);
constexpr std::size_t kPipeBufferBytes = 262144;
constexpr std::size_t kTsBufferBytes = 262144;
constexpr auto kExitWait = std::chrono::seconds(20);
constexpr auto kExitPoll = milliseconds(20);
constexpr auto kRemuxWait = std::chrono::seconds(120);
constexpr auto kSyncEvery = std::chrono::seconds(2);
constexpr std::size_t kTailLines = 8;
constexpr int kMaxNameVariant = 999;
constexpr mode_t kFileMode = 0600;

// ---------------------------------------------------------------- queue

// A queue cell, two to a cache line. Where the bytes are is taken by the
// producer, so the writer reads the cell and the bytes but never the line of
// the datagram's count, which only the producers change.
struct alignas(32) Item {
  std::shared_ptr<const Bytes> shared;
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  bool is_video = false;
  ByteView bytes() const { return ByteView(data, size); }
};
static_assert(sizeof(Item) == 32);

// Items the writer takes at once; the stop flag is looked at between batches.
constexpr std::size_t kTakeBatch = 256;
// Filled cells at which a push wakes a sleeping writer: the writer is never
// woken per datagram, and a burst never waits its whole sleep. A wake is a
// system call and a switch on the writer's core, the largest part of a
// push when made often; a quarter of the queue still leaves three quarters
// for the writer to wake into.
constexpr std::size_t kWakeMark = kQueueCapacity / 4;
constexpr std::size_t kEmptyPerPush = 4;
// Cells between the one a push empties and the one whose line it asks for.
constexpr std::size_t kEmptyAhead = 16;

// Bounded multi-producer queue for one consumer. Producers take turns under
// a short lock that the writer never takes, so a push never waits for the
// writer. The writer only reads the cells and says how far it got; the
// producers empty the cells it is done with. So a shared datagram's count
// is only ever changed on the producers' side, the writer never frees a
// producer's buffer, and the retransmission store can reuse the buffer once
// the writer is through.
class ItemQueue {
 public:
  ItemQueue() : cells_(kQueueCapacity) {}

  // False when full: nothing is taken, not even a count of the shared datagram.
  bool try_push(const std::shared_ptr<const Bytes>& shared, bool is_video) {
    ProducerTurn turn(busy_);
    const std::size_t done = done_.load(std::memory_order_acquire);
    // The writer has read the cells up to `done`: their lines are asked for
    // a few pushes ahead of their emptying, so the wait for the other core
    // does not fall on a push.
    if (done - emptied_ > kEmptyAhead) __builtin_prefetch(&cells_[(emptied_ + kEmptyAhead) % cells_.size()], 1);
    // A few cells a push: the frees then go along with the sender's own
    // allocations instead of a whole batch at once.
    for (std::size_t k = 0; k < kEmptyPerPush && emptied_ != done; ++k) empty_oldest();
    if (tail_ - emptied_ >= cells_.size()) {
      while (emptied_ != done) empty_oldest();
      if (tail_ - emptied_ >= cells_.size()) return false;
    }
    Item& cell = cells_[tail_ % cells_.size()];
    cell.shared = shared;
    cell.data = shared->data();
    cell.size = static_cast<std::uint32_t>(shared->size());
    cell.is_video = is_video;
    ++tail_;
    published_.store(tail_, std::memory_order_release);
    // A wake missed in the race with the writer's going to sleep is made by
    // the next push, or by the writer's own time-out.
    if (tail_ - done >= kWakeMark && sleeping_.load(std::memory_order_relaxed) &&
        sleeping_.exchange(false, std::memory_order_acq_rel)) {
      ready_.release();
    }
    return true;
  }

  // Writer: up to kTakeBatch published items from `at(0)` on, waiting at most
  // `limit` when there is none. The items stay valid until `done`.
  std::size_t take(Clock::duration limit) {
    if (std::size_t n = available()) return n;
    sleeping_.store(true, std::memory_order_seq_cst);
    if (std::size_t n = available()) {
      sleeping_.store(false, std::memory_order_relaxed);
      return n;
    }
    (void)ready_.try_acquire_for(limit);
    sleeping_.store(false, std::memory_order_relaxed);
    return available();
  }
  std::size_t take_now() { return available(); }
  Item& at(std::size_t k) { return cells_[(read_ + k) % cells_.size()]; }
  // Writer: the first `n` taken items are through; producers may empty them.
  void done(std::size_t n) {
    read_ += n;
    done_.store(read_, std::memory_order_release);
  }

  void wake() {
    sleeping_.store(false, std::memory_order_relaxed);
    ready_.release();
  }

 private:
  void empty_oldest() {
    Item& old = cells_[emptied_ % cells_.size()];
    old.shared.reset();
    old.data = nullptr;
    old.size = 0;
    ++emptied_;
  }
  std::size_t available() const {
    return std::min(published_.load(std::memory_order_acquire) - read_, kTakeBatch);
  }

  // The producers' turn: held for a few instructions, so spinning is short.
  class ProducerTurn {
   public:
    explicit ProducerTurn(std::atomic<bool>& busy) : busy_(busy) {
      for (int spins = 0; busy_.exchange(true, std::memory_order_acquire);) {
        while (busy_.load(std::memory_order_relaxed)) {
          if (++spins > 64) std::this_thread::yield();
        }
      }
    }
    ~ProducerTurn() { busy_.store(false, std::memory_order_release); }
    ProducerTurn(const ProducerTurn&) = delete;
    ProducerTurn& operator=(const ProducerTurn&) = delete;

   private:
    std::atomic<bool>& busy_;
  };

  std::vector<Item> cells_;
  // Producers' side, under busy_.
  alignas(64) std::atomic<bool> busy_{false};
  std::size_t tail_ = 0;     // next cell to fill
  std::size_t emptied_ = 0;  // cells before this one hold nothing
  alignas(64) std::atomic<std::size_t> published_{0};
  alignas(64) std::atomic<std::size_t> done_{0};
  // Writer's side.
  alignas(64) std::size_t read_ = 0;
  std::atomic<bool> sleeping_{false};
  // Counting: a wake that lands after the writer looked is spare, not lost.
  std::counting_semaphore<(1 << 30)> ready_{0};
};

// A video datagram in the reorder buffer: borrowed from its queue cell while
// the writer goes through its batch, or kept by a count of its own when the
// buffer holds it longer.
struct RecorderHeldVideo {
  ByteView bytes;
  std::shared_ptr<const Bytes> keep;
};
ByteView packet_bytes(const RecorderHeldVideo& p) { return p.bytes; }

}  // namespace

struct Recorder::Shared {
  ItemQueue queue;
  std::atomic<std::uint64_t> lost{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> senders_closed{false};
  std::atomic<bool> writer_gone{false};
  RecordingOutcome outcome;  // written by the writer before writer_gone
};

namespace {

// ---------------------------------------------------------------- helpers

std::string errno_text(int code) { return platform::OsError::from_code(code).to_string(); }

struct RtpView {
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  ByteView payload;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The header check of both streams; nothing for a datagram to ignore.
std::optional<RtpView> check_rtp(ByteView d, std::uint8_t payload_type) {
  if (d.size() < 13) return std::nullopt;
  if (d[0] < 0x80 || d[0] > 0xBF) return std::nullopt;
  if ((d[1] & 0x7F) != payload_type) return std::nullopt;
  std::size_t header = 12 + 4 * std::size_t{static_cast<std::uint8_t>(d[0] & 0x0F)};
  if (d[0] & 0x10) {
    const std::size_t at = 14 + 4 * std::size_t{static_cast<std::uint8_t>(d[0] & 0x0F)};
    if (at + 2 > d.size()) return std::nullopt;
    header += 4 + 4 * ((std::size_t{d[at]} << 8) | d[at + 1]);
    if (header > d.size()) return std::nullopt;
  }
  std::size_t padding = 0;
  if (d[0] & 0x20) {
    padding = d.back();
    if (padding > d.size()) return std::nullopt;
  }
  if (header + padding > d.size()) return std::nullopt;
  RtpView v;
  v.seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  v.timestamp = be32(&d[4]);
  v.ssrc = be32(&d[8]);
  v.payload = d.subspan(header, d.size() - header - padding);
  return v;
}

class RtpClock {
 public:
  explicit RtpClock(std::int64_t rate) : rate_(rate) {}

  std::int64_t time(std::uint32_t ssrc, std::uint32_t ts, std::int64_t wall90k) {
    if (valid_ && ssrc == ssrc_) {
      const auto d = static_cast<std::int32_t>(ts - last_);
      if (std::int64_t{d} <= 10 * rate_ && std::int64_t{d} >= -10 * rate_) {
        delta_ += d;
        last_ = ts;
        return base_ + delta_ * 90000 / rate_;
      }
    }
    valid_ = true;
    ssrc_ = ssrc;
    base_ = wall90k;
    last_ = ts;
    delta_ = 0;
    return base_;
  }

 private:
  bool valid_ = false;
  std::uint32_t ssrc_ = 0;
  std::int64_t base_ = 0;
  std::int64_t rate_;
  std::int64_t delta_ = 0;
  std::uint32_t last_ = 0;
};

std::optional<VideoCodec> detect_codec(ByteView p) {
  if (p.size() < 2) return std::nullopt;
  if (p[0] == 0x40 && p[1] == 0x01) return VideoCodec::Hevc;
  if (p[0] == 0x60 && p[1] == 0x01 && p.size() >= 6 && p[4] == 0x40 && p[5] == 0x01) return VideoCodec::Hevc;
  if ((p[0] & 0x9F) == 7) return VideoCodec::H264;
  if (p.size() >= 4 && (p[0] & 0x9F) == 24 && (p[3] & 0x9F) == 7) return VideoCodec::H264;
  return std::nullopt;
}

const char* codec_name(VideoCodec c) { return c == VideoCodec::Hevc ? "H265" : "H264"; }

// SPS (and VPS) NAL units of a key unit, each behind its 4-byte length.
Bytes fingerprint_of(ByteView unit, VideoCodec codec) {
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // begin, start code position
  for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      nals.emplace_back(i + 3, i);
      i += 2;
    }
  }
  Bytes out;
  for (std::size_t n = 0; n < nals.size(); ++n) {
    const std::size_t begin = nals[n].first;
    std::size_t end = unit.size();
    if (n + 1 < nals.size()) {
      end = nals[n + 1].second;
      if (end > begin && unit[end - 1] == 0) --end;
    }
    if (begin >= end) continue;
    const std::uint8_t h = unit[begin];
    const bool keep = codec == VideoCodec::H264 ? (h & 0x1F) == 7 : (((h >> 1) & 0x3F) == 32 || ((h >> 1) & 0x3F) == 33);
    if (!keep) continue;
    const auto len = static_cast<std::uint32_t>(end - begin);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
    out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin), unit.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size, int& error_number) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t size_of(const stdfs::path& p) {
  std::error_code ec;
  const auto s = stdfs::file_size(p, ec);
  return ec ? 0 : s;
}

// Create-new, no link followed, owner only; the descriptor or the errno.
int create_new(const stdfs::path& p, int& error_number) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) error_number = errno;
  return fd;
}

struct Reserved {
  stdfs::path mp4;
  stdfs::path journal;
  int journal_fd = -1;
};

// The first free "<name>.mp4" (then "<name> (2).mp4" ... " (999)") whose
// journal "<name>.ts" is free too; both are created.
Result<Reserved, std::string> reserve(const stdfs::path& candidate) {
  const stdfs::path folder = candidate.parent_path();
  const std::string stem = candidate.stem().string();
  const std::string ext = candidate.extension().string();
  for (int i = 1; i <= kMaxNameVariant; ++i) {
    const std::string base = i == 1 ? stem : stem + " (" + std::to_string(i) + ")";
    Reserved r;
    r.mp4 = folder / (base + ext);
    r.journal = folder / (base + ".ts");
    int err = 0;
    const int fd = create_new(r.mp4, err);
    if (fd < 0) {
      if (err == EEXIST) continue;
      return kestrune::err(errno_text(err));
    }
    ::close(fd);
    r.journal_fd = ::open(r.journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (r.journal_fd < 0) {
      const int jerr = errno;
      std::error_code ec;
      stdfs::remove(r.mp4, ec);
      if (jerr == EEXIST) continue;
      return kestrune::err(errno_text(jerr));
    }
    ::flock(r.journal_fd, LOCK_EX | LOCK_NB);
    return r;
  }
  return kestrune::err(std::string(kNoFreeName));
}

struct StderrTail {
  std::mutex lock;
  std::deque<std::string> lines;
  std::string joined() {
    std::lock_guard<std::mutex> g(lock);
    std::string out;
    for (const std::string& l : lines) {
      if (!out.empty()) out += "; ";
      out += l;
    }
    return out;
  }
};

void start_tail(platform::OwnedFd pipe, std::shared_ptr<StderrTail> tail) {
  auto held = std::make_shared<platform::OwnedFd>(std::move(pipe));
  auto started = platform::start_detached_thread({}, [held, tail] {
    process::LineReader reader(std::move(*held));
    std::string line;
    while (reader.read_line(line)) {
      std::string text(process::without_line_ending(line));
      std::lock_guard<std::mutex> g(tail->lock);
      if (tail->lines.size() >= kTailLines) tail->lines.pop_front();
      tail->lines.push_back(std::move(text));
    }
  });
  (void)started;  // without the thread the tail stays empty; the recording goes on
}

// Waits for a child polling every 20 ms up to `limit`; killed at the limit.
// Whether it exited by itself with status 0.
bool wait_child(platform::ChildRecord& child, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto done = child.process->has_exited();
    if (!done) break;
    if (*done) {
      auto status = child.process->wait();
      return status && status->success();
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  process::kill_and_reap(child);
  return false;
}

// ffmpeg copying the journal into the MP4, bounded in time.
bool remux(const std::string& ffmpeg, const stdfs::path& journal, const stdfs::path& mp4, bool h265) {
  platform::SpawnSpec spec;
  spec.program = ffmpeg;
  spec.args = copy_arguments(journal.string(), h265, mp4);
  spec.input = platform::Stdio::Null;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Null;
  spec.no_window = true;
  auto started = process::media_job().start(spec);
  if (!started) return false;
  platform::ChildRecord child = std::move(started).value();
  const bool ok = wait_child(child, kRemuxWait);
  return ok && size_of(mp4) > 0;
}

// Whether the journal's transport stream is H.265 (its PMT says so).
bool journal_is_h265(const stdfs::path& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint8_t head[2 * ts::kPacketBytes];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // The PMT is the second packet; its video entry's stream type is at 5 + 12.
  return n == static_cast<ssize_t>(sizeof head) && head[ts::kPacketBytes + 5 + 12] == ts::kStreamTypeH265;
}

// ---------------------------------------------------------------- writer

struct PrerollItem {
  bool video = true;
  AccessUnit unit;  // video
  Bytes audio;      // audio
  std::int64_t time = 0;
};

struct Preroll {
  Bytes fingerprint;
  std::vector<PrerollItem> items;
  Clock::time_point started;
  std::uint64_t bytes = 0;
  VideoCodec codec = VideoCodec::H264;
};

struct RecorderFile {
  platform::ChildRecord child;
  stdfs::path path;
  stdfs::path journal;
  int journal_fd = -1;  // locked while the file records; -1 once journaling stopped
  Clock::time_point last_sync;
  Bytes fingerprint;
  VideoCodec codec = VideoCodec::H264;
  Bytes ts;
  Bytes pipe_buffer;  // what waits for the child's standard input
  std::shared_ptr<StderrTail> tail;
  std::int64_t first_pts = 0;
  std::int64_t last_pts = 0;
  bool wrote_video = false;
  ts::TsMuxer muxer;

  RecorderFile(bool audio, VideoCodec c)
      : codec(c), muxer(audio, c == VideoCodec::Hevc ? ts::kStreamTypeH265 : ts::kStreamTypeH264) {}

  void journal_write() {
    if (journal_fd < 0 || ts.empty()) return;
    int err = 0;
    if (!write_all(journal_fd, ts.data(), ts.size(), err)) {
      log::warn(kRecorderTarget, kJournalStopsLog, {{"path", journal}, {"error", errno_text(err)}});
      ::close(journal_fd);
      journal_fd = -1;
      return;
    }
    const auto now = Clock::now();
    if (now - last_sync >= kSyncEvery) {
      ::fdatasync(journal_fd);
      last_sync = now;
    }
  }

  // The frame's bytes to the journal and on to the child.
  std::optional<std::string> send() {
    journal_write();
    if (!child.input.valid()) {
      ts.clear();
      return std::string(kFfmpegNoInput);
    }
    pipe_buffer.insert(pipe_buffer.end(), ts.begin(), ts.end());
    ts.clear();
    if (pipe_buffer.size() >= kPipeBufferBytes) return flush();
    return std::nullopt;
  }

  std::optional<std::string> flush() {
    if (!child.input.valid()) return std::string(kFfmpegNoInput);
    int err = 0;
    const bool ok = write_all(child.input.get(), pipe_buffer.data(), pipe_buffer.size(), err);
    pipe_buffer.clear();
    if (!ok) return errno_text(err);
    return std::nullopt;
  }

  std::optional<std::string> write_video(const AccessUnit& unit, std::int64_t time) {
    // Never below the last unit, and never equal to it either: two frames
    // at one time stamp make an MP4 that players refuse in part.
    if (wrote_video && time <= last_pts) time = last_pts + 1;
    time = std::max(time, last_pts);
    if (time < first_pts) return std::nullopt;
    last_pts = time;
    wrote_video = true;
    muxer.write_video(ts, static_cast<std::uint64_t>(time - first_pts + 90000), unit.key, unit.data);
    return send();
  }

  std::optional<std::string> write_audio(ByteView payload, std::int64_t time) {
    if (time < first_pts) return std::nullopt;
    muxer.write_audio(ts, static_cast<std::uint64_t>(time - first_pts + 90000), payload);
    if (ts.empty()) return std::nullopt;
    return send();
  }
};

class RecorderWriter {
 public:
  RecorderWriter(RecorderConfig config, std::shared_ptr<Recorder::Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)), started_(Clock::now()) {}

  RecordingOutcome run();

 private:
  std::int64_t wall90k() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count() * 9 / 100;
  }
  void on_audio(ByteView datagram, Clock::time_point now);
  void take_batch(std::size_t n, Clock::time_point now);
  RecorderHeldVideo held_video(const Item& item) const;
  void on_video_packet(ByteView packet, Clock::time_point now);
  void process_released(Clock::time_point now);
  void flush_preroll(bool with_audio);
  bool start_ffmpeg(const Bytes& fingerprint, std::int64_t time, bool with_audio);
  void close_file();
  void fail(const std::string& error);
  void event(RecorderEvent e) {
    if (config_.on_event) config_.on_event(e);
  }
  bool recent_audio(Clock::time_point now) const {
    return last_audio_ && now - *last_audio_ <= kRecentAudio;
  }

  RecorderConfig config_;
  std::shared_ptr<Recorder::Shared> shared_;
  RtpClock video_clock_{90000};
  RtpClock audio_clock_{48000};
  std::unique_ptr<RecorderFile> file_;
  // The producers' datagrams, never copied: borrowed from the queue while
  // released at once, counted only when the buffer holds them.
  render::stream::BasicReorderBuffer<RecorderHeldVideo> reorder_;
  std::vector<RecorderHeldVideo> released_;
  RecordingOutcome out_;
  AccessUnitAssembler assembler_{VideoCodec::H264};
  std::optional<Preroll> preroll_;
  Clock::time_point started_;
  std::optional<Clock::time_point> last_audio_;
  std::optional<Clock::time_point> last_key_request_;
  bool audio_filter_valid_ = false;
  std::uint32_t audio_ssrc_ = 0;
  std::uint16_t audio_seq_ = 0;
  std::uint32_t files_started_ = 0;
  bool audio_without_track_ = false;
  VideoCodec codec_ = VideoCodec::H264;
};

RecordingOutcome RecorderWriter::run() {
  while (!shared_->stop.load(std::memory_order_acquire) && !out_.error) {
    bool closed = false;
    const std::size_t n = shared_->queue.take(kWake);
    // The arrival of a batch is the instant the writer takes it.
    const auto now = Clock::now();
    if (n == 0) {
      if (shared_->senders_closed.load(std::memory_order_acquire)) closed = true;
      reorder_.expire(now, kReorderDelay, released_);
      process_released(now);
    } else {
      take_batch(n, now);
    }
    // Housekeeping.
    if (preroll_ && now - preroll_->started >= kPrerollAge) flush_preroll(false);
    const bool need_key = (!file_ && !preroll_) || assembler_.waiting_for_key() || audio_without_track_;
    if (need_key && (!last_key_request_ || now - *last_key_request_ >= kKeyframeEvery)) {
      last_key_request_ = now;
      if (config_.request_keyframe) config_.request_keyframe();
    }
    if (closed) break;
  }
  const auto now = Clock::now();
  // What is still queued counts as arrived; then every held packet goes out, gaps skipped.
  while (!out_.error) {
    const std::size_t n = shared_->queue.take_now();
    if (n == 0) break;
    take_batch(n, now);
  }
  reorder_.expire(now + milliseconds(500), kReorderDelay, released_);
  if (!out_.error) process_released(now);
  released_.clear();
  if (preroll_ && !out_.error) flush_preroll(false);
  preroll_.reset();
  close_file();
  const std::uint64_t lost = shared_->lost.load();
  if (lost != 0) log::warn(kRecorderTarget, kQueueFullLog, {{"lost", lost}});
  return std::move(out_);
}

void RecorderWriter::process_released(Clock::time_point now) {
  for (std::size_t i = 0; i < released_.size() && !out_.error; ++i) on_video_packet(packet_bytes(released_[i]), now);
  released_.clear();
}

void RecorderWriter::take_batch(std::size_t n, Clock::time_point now) {
  for (std::size_t k = 0; k < n && !out_.error; ++k) {
    Item& item = shared_->queue.at(k);
    if (item.is_video) {
      reorder_.push(held_video(item), now, kReorderDelay, released_);
      process_released(now);
    } else {
      on_audio(item.bytes(), now);
    }
  }
  // Whatever the reorder buffer still holds has a count of its own by now.
  shared_->queue.done(n);
}

RecorderHeldVideo RecorderWriter::held_video(const Item& item) const {
  const ByteView bytes = item.bytes();
  const auto expected = reorder_.expected();
  // Released at once (in order with nothing held): borrowed, so the writer
  // never touches the datagram's count. Anything the buffer may hold gets one.
  if (reorder_.pending() == 0 && bytes.size() >= 4 &&
      (!expected || *expected == load_be<std::uint16_t>(bytes.data() + 2))) {
    return RecorderHeldVideo{bytes, nullptr};
  }
  return RecorderHeldVideo{bytes, item.shared};
}

void RecorderWriter::on_audio(ByteView datagram, Clock::time_point now) {
  auto rtp = check_rtp(datagram, kAudioPayloadType);
  if (!rtp) return;
  if (audio_filter_valid_ && rtp->ssrc == audio_ssrc_ &&
      static_cast<std::int16_t>(static_cast<std::uint16_t>(rtp->seq - audio_seq_)) <= 0) {
    return;
  }
  audio_filter_valid_ = true;
  audio_ssrc_ = rtp->ssrc;
  audio_seq_ = rtp->seq;
  last_audio_ = now;
  const std::int64_t time = audio_clock_.time(rtp->ssrc, rtp->timestamp, wall90k());
  if (preroll_) {
    PrerollItem p;
    p.video = false;
    p.audio.assign(rtp->payload.begin(), rtp->payload.end());
    p.time = time;
    preroll_->items.push_back(std::move(p));
    flush_preroll(true);
  } else if (file_) {
    if (file_->muxer.has_audio()) {
      if (auto err = file_->write_audio(rtp->payload, time)) fail(*err);
    } else {
      audio_without_track_ = true;
    }
  }
}

void RecorderWriter::on_video_packet(ByteView packet, Clock::time_point now) {
  auto rtp = check_rtp(packet, kVideoPayloadType);
  if (!rtp) return;
  if (auto detected = detect_codec(rtp->payload); detected && *detected != codec_) {
    log::info(kRecorderTarget, kCodecChangedLog, {{"codec", codec_name(*detected)}});
    assembler_ = AccessUnitAssembler(*detected);
    codec_ = *detected;
  }
  std::optional<AccessUnit> unit = assembler_.push(packet);
  if (!unit) return;
  const std::int64_t time = video_clock_.time(rtp->ssrc, unit->rtp_timestamp, wall90k());
  if (!unit->key) {
    if (preroll_) {
      preroll_->bytes += unit->data.size();
      preroll_->items.push_back({true, std::move(*unit), {}, time});
      if (preroll_->bytes > kPrerollBytes) flush_preroll(false);
    } else if (file_) {
      if (auto err = file_->write_video(*unit, time)) fail(*err);
    }
    return;
  }
  Bytes fingerprint = fingerprint_of(unit->data, codec_);
  if (preroll_) {
    if (preroll_->codec == codec_ && preroll_->fingerprint == fingerprint) {
      preroll_->bytes += unit->data.size();
      preroll_->items.push_back({true, std::move(*unit), {}, time});
      return;
    }
    flush_preroll(false);
    if (out_.error) return;
  }
  if (file_ && file_->codec == codec_ && file_->fingerprint == fingerprint &&
      !(audio_without_track_ && !file_->muxer.has_audio())) {
    if (auto err = file_->write_video(*unit, time)) fail(*err);
    return;
  }
  close_file();
  if (out_.error) return;
  audio_without_track_ = false;
  const bool with_audio = recent_audio(now);
  if (with_audio || files_started_ != 0) {
    if (start_ffmpeg(fingerprint, time, with_audio) && file_) {
      if (auto err = file_->write_video(*unit, time)) fail(*err);
    }
    return;
  }
  Preroll p;
  p.fingerprint = std::move(fingerprint);
  p.started = now;
  p.bytes = unit->data.size();
  p.codec = codec_;
  p.items.push_back({true, std::move(*unit), {}, time});
  preroll_ = std::move(p);
}

void RecorderWriter::flush_preroll(bool with_audio) {
  if (!preroll_) return;
  Preroll p = std::move(*preroll_);
  preroll_.reset();
  if (p.items.empty() || !p.items.front().video) return;
  const VideoCodec current = codec_;
  codec_ = p.codec;
  const bool opened = start_ffmpeg(p.fingerprint, p.items.front().time, with_audio);
  codec_ = current;
  if (!opened) return;
  for (PrerollItem& item : p.items) {
    if (!file_) break;
    auto err = item.video ? file_->write_video(item.unit, item.time) : file_->write_audio(item.audio, item.time);
    if (err) {
      fail(*err);
      break;
    }
  }
}

bool RecorderWriter::start_ffmpeg(const Bytes& fingerprint, std::int64_t time, bool with_audio) {
  ++files_started_;
  const std::string name =
      files_started_ == 1 ? config_.stem + ".mp4" : config_.stem + " part " + std::to_string(files_started_) + ".mp4";
  auto reserved = reserve(config_.dir / name);
  if (!reserved) {
    fail(std::string(kNoFilePrefix) + reserved.error());
    return false;
  }
  Reserved r = std::move(reserved).value();
  platform::SpawnSpec spec;
  spec.program = config_.ffmpeg;
  spec.args = copy_arguments("pipe:0", codec_ == VideoCodec::Hevc, r.mp4);
  spec.input = platform::Stdio::Pipe;
  spec.output = platform::Stdio::Null;
  spec.error = platform::Stdio::Pipe;
  spec.no_window = true;
  auto started = process::media_job().start(spec);
  if (!started) {
    std::error_code ec;
    stdfs::remove(r.mp4, ec);
    stdfs::remove(r.journal, ec);
    ::close(r.journal_fd);
    fail(std::string(kFfmpegDidNotStart) + started.error().to_string());
    return false;
  }
  auto f = std::make_unique<RecorderFile>(with_audio, codec_);
  f->child = std::move(started).value();
  f->path = r.mp4;
  f->journal = r.journal;
  f->journal_fd = r.journal_fd;
  f->last_sync = Clock::now();
  f->fingerprint = fingerprint;
  f->ts.reserve(kTsBufferBytes);
  f->pipe_buffer.reserve(kPipeBufferBytes + kTsBufferBytes);
  f->tail = std::make_shared<StderrTail>();
  f->first_pts = time;
  f->last_pts = time;
  start_tail(std::move(f->child.error), f->tail);
  ts::write_psi(f->muxer, f->ts);
  log::info(kRecorderTarget, kFileStartsLog,
            {{"path", r.mp4}, {"codec", codec_name(codec_)}, {"audio", with_audio}});
  out_.files.push_back(r.mp4);
  file_ = std::move(f);
  event(FileStarted{r.mp4});
  return true;
}

void RecorderWriter::close_file() {
  if (!file_) return;
  std::unique_ptr<RecorderFile> f = std::move(file_);
  if (!f->ts.empty()) (void)f->send();
  if (f->child.input.valid()) (void)f->flush();
  f->child.input = platform::OwnedFd();
  bool good = wait_child(f->child, kExitWait);
  std::this_thread::sleep_for(kExitPoll);
  good = good && size_of(f->path) > 0;
  const std::int64_t media = std::max<std::int64_t>(f->last_pts - f->first_pts, 0);
  auto unlist = [&](const stdfs::path& p) {
    out_.files.erase(std::remove(out_.files.begin(), out_.files.end(), p), out_.files.end());
  };
  if (good) {
    out_.duration_ms += static_cast<std::uint64_t>(media / 90);
    if (f->journal_fd >= 0) ::close(f->journal_fd);
    std::error_code ec;
    stdfs::remove(f->journal, ec);
    return;
  }
  std::string error = f->tail->joined();
  if (error.empty()) error = std::string(kFfmpegDidNotWrite);
  std::error_code ec;
  if (size_of(f->path) == 0) stdfs::remove(f->path, ec);
  log::warn(kRecorderTarget, kFileNotGoodLog, {{"path", f->path}, {"error", error}});
  // The journal holds what ffmpeg was given: copy it into the MP4 instead.
  if (f->journal_fd >= 0) ::fdatasync(f->journal_fd);
  const bool journal_has_data = size_of(f->journal) > 0;
  if (journal_has_data && remux(config_.ffmpeg, f->journal, f->path, f->codec == VideoCodec::Hevc)) {
    if (std::find(out_.files.begin(), out_.files.end(), f->path) == out_.files.end()) out_.files.push_back(f->path);
    out_.duration_ms += static_cast<std::uint64_t>(media / 90);
    stdfs::remove(f->journal, ec);
  } else if (journal_has_data) {
    if (size_of(f->path) == 0) stdfs::remove(f->path, ec);
    auto at = std::find(out_.files.begin(), out_.files.end(), f->path);
    if (at != out_.files.end()) {
      *at = f->journal;
    } else {
      out_.files.push_back(f->journal);
    }
  } else {
    stdfs::remove(f->journal, ec);
    if (!stdfs::exists(f->path, ec)) unlist(f->path);
  }
  if (f->journal_fd >= 0) ::close(f->journal_fd);
  if (!out_.error) out_.error = error;
}

void RecorderWriter::fail(const std::string& error) {
  std::string text = error;
  if (file_) {
    const std::string tail = file_->tail->joined();
    if (!tail.empty()) text += ": " + tail;
  }
  log::warn(kRecorderTarget, kRecordingStopsLog, {{"error", text}});
  close_file();
  out_.error = text;
  event(Failed{text});
}

bool is_bidi_mark(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// One UTF-8 character at `at`; a broken byte stands for itself.
char32_t next_char(std::string_view s, std::size_t& at, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  len = 1;
  char32_t c = b;
  if (b >= 0xF0 && at + 3 < s.size()) {
    len = 4;
    c = ((b & 0x07u) << 18) | ((s[at + 1] & 0x3Fu) << 12) | ((s[at + 2] & 0x3Fu) << 6) | (s[at + 3] & 0x3Fu);
  } else if (b >= 0xE0 && at + 2 < s.size()) {
    len = 3;
    c = ((b & 0x0Fu) << 12) | ((s[at + 1] & 0x3Fu) << 6) | (s[at + 2] & 0x3Fu);
  } else if (b >= 0xC0 && at + 1 < s.size()) {
    len = 2;
    c = ((b & 0x1Fu) << 6) | (s[at + 1] & 0x3Fu);
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------- handle

Result<Recorder, std::error_code> Recorder::start(RecorderConfig config) {
  std::error_code ec;
  stdfs::create_directories(config.dir, ec);
  if (ec) return kestrune::err(ec);
  Recorder r;
  r.shared_ = std::make_shared<Shared>();
  auto shared = r.shared_;
  auto thread = platform::start_thread(kWriterThreadName, [shared, config = std::move(config)]() mutable {
    // A write to a pipe whose reader died answers EPIPE here instead of a signal.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    RecordingOutcome outcome;
    try {
      RecorderWriter writer(std::move(config), shared);
      outcome = writer.run();
    } catch (...) {
      outcome = RecordingOutcome{};
    }
    shared->outcome = std::move(outcome);
    shared->writer_gone.store(true, std::memory_order_release);
  });
  if (!thread) return kestrune::err(thread.error());
  r.writer_ = std::move(thread).value();
  r.started_ = Clock::now();
  return r;
}

Recorder::Recorder(Recorder&& o) noexcept
    : shared_(std::move(o.shared_)), started_(o.started_), writer_(std::move(o.writer_)) {}

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    this->~Recorder();
    new (this) Recorder(std::move(o));
  }
  return *this;
}

Recorder::~Recorder() {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_release);
  shared_->senders_closed.store(true, std::memory_order_release);
  shared_->queue.wake();
  if (writer_.joinable()) writer_.detach();
}

namespace {
bool enqueue_on(Recorder::Shared* s, Bytes owned, const std::shared_ptr<const Bytes>& shared, bool is_video) {
  if (!s || s->writer_gone.load(std::memory_order_acquire) || s->senders_closed.load(std::memory_order_acquire))
    return false;
  // An owned datagram gets a count of its own: its bytes move, nothing is copied.
  const bool queued = shared ? s->queue.try_push(shared, is_video)
                             : s->queue.try_push(std::make_shared<const Bytes>(std::move(owned)), is_video);
  if (!queued) s->lost.fetch_add(1, std::memory_order_relaxed);
  return true;
}
}  // namespace

bool Recorder::enqueue(Bytes owned, const std::shared_ptr<const Bytes>& shared, bool is_video) {
  return enqueue_on(shared_.get(), std::move(owned), shared, is_video);
}

RecorderFeed Recorder::feed() const {
  RecorderFeed f;
  f.shared_ = shared_;
  return f;
}

bool Recorder::running() const { return shared_ && !shared_->writer_gone.load(std::memory_order_acquire); }

bool RecorderFeed::push(Bytes datagram, bool is_video) {
  return enqueue_on(shared_.get(), std::move(datagram), nullptr, is_video);
}

bool RecorderFeed::push(const std::shared_ptr<const Bytes>& datagram, bool is_video) {
  return enqueue_on(shared_.get(), {}, datagram, is_video);
}

bool RecorderFeed::push_shared(SharedPacket& packet) {
  if (!packet.shared) packet.shared = std::make_shared<const Bytes>(packet.bytes.begin(), packet.bytes.end());
  return push(packet.shared, false);
}

std::uint64_t RecorderFeed::lost() const {
  return shared_ ? shared_.get()->lost.load() : 0;
}

bool Recorder::push(Bytes datagram, bool is_video) { return enqueue(std::move(datagram), nullptr, is_video); }

bool Recorder::push(const std::shared_ptr<const Bytes>& datagram, bool is_video) {
  return enqueue({}, datagram, is_video);
}

bool Recorder::push_shared(SharedPacket& packet) {
  if (!packet.shared) packet.shared = std::make_shared<const Bytes>(packet.bytes.begin(), packet.bytes.end());
  return push(packet.shared, false);
}

RecordingOutcome Recorder::finish() {
  if (!shared_ || !writer_.joinable()) return {};
  shared_->stop.store(true, std::memory_order_release);
  shared_->queue.wake();
  if (writer_.joinable()) writer_.join();
  // The shared state stays: a push racing this answers false, not a crash.
  shared_->senders_closed.store(true);
  return std::move(shared_->outcome);
}

std::uint64_t Recorder::lost() const { return shared_ ? shared_->lost.load() : 0; }

// ---------------------------------------------------------------- names

Bytes parameter_set_fingerprint(ByteView unit, bool h265) {
  return fingerprint_of(unit, h265 ? VideoCodec::Hevc : VideoCodec::H264);
}

std::string clean_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t len = 1;
    const char32_t c = next_char(text, at, len);
    switch (c) {
      case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        out += '-';
        break;
      default:
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
          out += ' ';
        } else if (!is_bidi_mark(c)) {
          out.append(text.substr(at, len));
        }
    }
    at += len;
  }
  return out;
}

std::string file_stem(std::string_view name, const std::tm& local_time) {
  const std::string cleaned = clean_name(name);
  // Words joined by one space.
  std::string joined;
  std::size_t at = 0;
  while (at < cleaned.size()) {
    while (at < cleaned.size() && std::isspace(static_cast<unsigned char>(cleaned[at]))) ++at;
    std::size_t end = at;
    while (end < cleaned.size() && !std::isspace(static_cast<unsigned char>(cleaned[end]))) ++end;
    if (end > at) {
      if (!joined.empty()) joined += ' ';
      joined.append(cleaned, at, end - at);
    }
    at = end;
  }
  // The first 60 characters.
  std::size_t chars = 0;
  std::size_t cut = 0;
  while (cut < joined.size() && chars < 60) {
    std::size_t len = 1;
    (void)next_char(joined, cut, len);
    cut += len;
    ++chars;
  }
  joined.resize(std::min(cut, joined.size()));
  auto trimmed = [](char c) { return c == '.' || c == ' '; };
  std::size_t b = 0;
  std::size_t e = joined.size();
  while (b < e && trimmed(joined[b])) ++b;
  while (e > b && trimmed(joined[e - 1])) --e;
  std::string stem = joined.substr(b, e - b);
  if (stem.empty()) stem = "session";
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H-%M-%S", &local_time);
  return "Kestrune " + stem + " " + when;
}

stdfs::path recordings_dir(const core::fs::EnvLookup& env) {
  if (auto videos = core::fs::videos_dir(env)) return *videos / kRecordingsFolder;
  stdfs::path base;
  if (auto h = env(core::fs::kHomeEnv); h && !h->empty()) {
    base = *h;
  } else if (auto u = env(core::fs::kUserProfileEnv); u && !u->empty()) {
    base = *u;
  } else {
    std::error_code ec;
    base = stdfs::temp_directory_path(ec);
  }
  return base / "Videos" / kRecordingsFolder;
}

std::vector<std::string> copy_arguments(std::string_view input, bool h265, const stdfs::path& output) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-f", "mpegts", "-i", std::string(input),
                                "-map", "0", "-c", "copy"};
  if (h265) a.insert(a.end(), {"-tag:v", "hvc1"});
  a.insert(a.end(), {"-strict", "experimental", "-f", "mp4", "-y", output.string()});
  return a;
}

std::vector<RecoveredJournal> recover_journals(const stdfs::path& dir, const std::string& ffmpeg) {
  std::vector<RecoveredJournal> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path journal = it->path();
    if (journal.extension() != ".ts" || !it->is_regular_file(ec)) continue;
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // its recorder still writes it
      continue;
    }
    RecoveredJournal r;
    r.journal = journal;
    stdfs::path mp4 = journal;
    mp4.replace_extension(".mp4");
    std::error_code rm;
    if (size_of(journal) == 0) {
      stdfs::remove(journal, rm);
      if (size_of(mp4) == 0) stdfs::remove(mp4, rm);
      ::close(fd);
      continue;
    }
    // The MP4 is made with owner-only rights before ffmpeg writes it.
    const int made = ::open(mp4.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (made >= 0) ::close(made);
    r.made = made >= 0 && remux(ffmpeg, journal, mp4, journal_is_h265(journal));
    if (r.made) {
      r.file = mp4;
      stdfs::remove(journal, rm);
      log::info(kRecorderTarget, kJournalRecoveredLog, {{"path", mp4}});
    } else {
      r.file = journal;
      if (size_of(mp4) == 0) stdfs::remove(mp4, rm);
      log::warn(kRecorderTarget, kJournalKeptLog, {{"path", journal}});
    }
    ::close(fd);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kestrune::app::recording
