#pragma once
// The inbound transfer table of one receiving session side (the host's
// file handler, or the viewer's hold task): chunks taken without waiting for
// the disk, acknowledgements, resend lists, and the limits a broken or
// hostile peer cannot push past. Only its owning task touches it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/files/chunk_index.hpp"
#include "app/files/chunk_queue.hpp"
#include "app/files/file_error.hpp"
#include "app/files/inbound_budget.hpp"
#include "app/files/seeded_id_hash.hpp"
#include "app/files/transfer_spool.hpp"
#include "common/result.hpp"
#include "kestrune-core/service/wire/files_msgs.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::files {

using core::service::wire::FileAck;

inline constexpr std::size_t kMaxTableTransfers = 8;
inline constexpr std::uint64_t kMaxTransferBytes = 2ULL << 30;  // per transfer and per table; exactly this is allowed
inline constexpr auto kIdleTransferTime = std::chrono::seconds(60);
inline constexpr auto kAckInterval = std::chrono::milliseconds(25);
inline constexpr std::size_t kAckMaxMissing = 128;
inline constexpr std::size_t kEndMaxMissing = 900;
inline constexpr std::uint8_t kMaxResendRounds = 8;
inline constexpr auto kResendInterval = std::chrono::milliseconds(100);
inline constexpr auto kProgressInterval = std::chrono::milliseconds(150);
inline constexpr std::string_view kWriterThreadName = "file-spool";
inline constexpr std::size_t kWriterStackBytes = 256 * 1024;

inline constexpr std::string_view kChunkChangedLength = "retransmitted chunk changed length";
inline constexpr std::string_view kSpoolFinalized = "transfer spool is already finalized";
inline constexpr std::string_view kTooManyTransfers = "too many inbound file transfers";
inline constexpr std::string_view kBudgetExceeded = "inbound transfer storage budget exceeded";
inline constexpr std::string_view kQueueFull = "inbound file writer queue is full; resend chunk";
inline constexpr std::string_view kWriterFailed = "inbound file writer failed";
inline constexpr std::string_view kWriterPanicked = "inbound file writer panicked";

struct InboundProgress {
  std::uint64_t size = 0;
  std::optional<platform::MonoTime> last_event;
};

// A transfer's writer thread and its sending end. Letting go of it never
// waits: the thread is told to stop, its queue closed, and it is left to
// end by itself (deleting its spool).
struct InboundWriter {
  ChunkSender queue;
  platform::StackThread thread;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<SpoolBudget> budget;
  std::shared_ptr<WriterOutcome> outcome;

  InboundWriter() = default;
  InboundWriter(InboundWriter&&) noexcept = default;
  InboundWriter& operator=(InboundWriter&& other) noexcept;
  ~InboundWriter() { let_go(); }
  void let_go();
};

struct InboundTransfer {
  std::optional<InboundWriter> writer;  // from the first chunk handed on until joined
  std::optional<TransferSpool> spool;   // once joined; then the transfer is finalized
  ChunkIndex chunks;
  std::uint64_t spool_end = 0;
  std::string name;  // the safe name the begin step made; empty until then
  bool begun = false;
  std::uint32_t total = 0;
  platform::MonoTime last_activity{};
  std::optional<platform::MonoTime> last_resend_request;
  std::optional<platform::MonoTime> last_ack;
  std::uint32_t ack_cursor = 0;  // lowest index not yet received; only moves forward
  std::uint64_t stored = 0;      // lengths of the distinct chunks received
  std::uint8_t resend_count = 0;

  // Forgets chunks at or past `count`, and their bytes.
  void drop_beyond(std::uint32_t count);
  // Begun, and every index from 0 to count - 1 held and nothing else.
  bool complete() const;
};

// What the begin step gives back.
struct Begun {
  std::string name;  // the safe local name
  FileAck ack;
  bool fresh = false;  // not begun before
};

// What the end step decides.
struct EndNothing {};
struct EndResend {
  std::vector<std::uint32_t> missing;
  std::uint8_t round = 0;  // 1 for the first request
};
struct EndFinished {
  InboundTransfer transfer;  // out of the table
};
using EndStep = std::variant<EndNothing, EndResend, EndFinished>;

struct ProgressDue {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// A transfer the idle purge removed.
struct IdleExpired {
  std::uint32_t id = 0;
  std::string name;  // empty when it was never begun
  std::uint64_t stored = 0;
};

struct InboundTransfers {
  std::unordered_map<std::uint32_t, InboundTransfer, SeededIdHash> transfers{0, SeededIdHash::random()};
  std::unordered_map<std::uint32_t, InboundProgress, SeededIdHash> progress_entries{0, SeededIdHash::random()};
  const platform::Clock* clock = &platform::system_clock();
  SpoolSetup spool;

  // Removes the transfers idle for kIdleTransferTime (writers told to stop,
  // progress entries dropped) and says which they were.
  std::vector<IdleExpired> purge_idle(platform::MonoTime now);
  // When the longest idle transfer reaches kIdleTransferTime; none when the table is empty.
  std::optional<platform::MonoTime> next_idle_expiry() const;
  void sync_progress();
  void make_room(std::uint32_t incoming);

  Begun begin(std::uint32_t id, std::string_view offered_name, std::uint64_t size, std::uint32_t chunks);
  EndStep end(std::uint32_t id);
  // A progress report when one is due for the transfer (at most one per 150 ms).
  std::optional<ProgressDue> progress(std::uint32_t id);
  // Due when none was made yet or the last is 150 ms old; marks it made.
  bool progress_due(std::uint32_t id, platform::MonoTime now);
};

// A name safe to be a single file name in a folder of ours.
std::string safe_file_name(std::string_view offered);

// The answer to one chunk.
struct Ack {
  FileAck ack;  // to be sent now
};
struct NoAck {};    // stored; nothing to send now
struct Dropped {};  // thrown away; the transfer stays and the sender sends it again
struct Failed {
  std::string name;  // the transfer was removed and released
};
using ChunkOutcome = std::variant<Ack, NoAck, Dropped, Failed>;

ChunkOutcome receive_chunk(InboundTransfers& table, std::uint32_t id, std::uint32_t index, ChunkBuffer bytes);

Result<void, FileError> write_chunk(InboundTransfer& transfer, std::uint32_t index, ChunkBuffer&& bytes,
                                    const SpoolSetup& setup = {});

FileAck build_ack(InboundTransfer& transfer, std::uint32_t id, platform::MonoTime now);

// What the end step does about a transfer.
struct EndDone {};
struct EndTooSoon {};
struct EndMissing {
  std::vector<std::uint32_t> missing;
};
using EndCheck = std::variant<EndDone, EndTooSoon, EndMissing>;
EndCheck missing_for_end(InboundTransfer& transfer, platform::MonoTime now);

// Closes the writer's queue, waits for its thread and keeps its spool in the
// transfer; the thread's error when it failed.
Result<void, FileError> join_writer(InboundTransfer& transfer);

}  // namespace kestrune::app::files
