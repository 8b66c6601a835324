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
};

struct InboundTransfers {
  std::unordered_map<std::uint32_t, InboundTransfer, SeededIdHash> transfers{0, SeededIdHash::random()};
  std::unordered_map<std::uint32_t, InboundProgress, SeededIdHash> progress{0, SeededIdHash::random()};
  const platform::Clock* clock = &platform::system_clock();
  SpoolSetup spool;

  void purge_idle(platform::MonoTime now);
  void sync_progress();
  void make_room(std::uint32_t incoming);
};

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
