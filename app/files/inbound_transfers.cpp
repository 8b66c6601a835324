/*
 * Keeps the table of files being received and answers begin, chunk and end messages. receive_chunk
 * checks the size limits and passes the bytes to write_chunk, which queues them for the transfer's
 * writer thread and records in the chunk index where they lie in the spool. build_ack and
 * missing_for_end read that index to tell the sender what is still wanted. Once end returns
 * EndFinished the transfer has left the table, and join_writer must fetch the spool from the
 * thread before the file can be copied out.
 */
#include "app/files/inbound_transfers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/clipboard/pull.hpp"

namespace kestrune::app::files {

namespace {

// Swaps one part of a total for another, stopping at 0 and UINT64_MAX instead of wrapping. A
// wrapped sum would look small and slip under the size limit.
std::uint64_t saturating_step(std::uint64_t total, std::uint64_t minus, std::uint64_t plus) {
  const std::uint64_t less = total > minus ? total - minus : 0;
  return less > UINT64_MAX - plus ? UINT64_MAX : less + plus;
}

// Time going backwards counts as none.
platform::MonoClock::duration since(platform::MonoTime then, platform::MonoTime now) {
  return now > then ? now - then : platform::MonoClock::duration::zero();
}

// Returns a running writer or an error. The live slot is reserved first and then belongs to the
// SpoolBudget, so a failed thread start needs no give_back: the slot returns when the last share
// of the budget is dropped.
Result<InboundWriter, FileError> start_writer(const SpoolSetup& setup) {
  auto& counters = inbound_counters();
  if (!reserve(counters.live, 1, kMaxLiveTransfers)) return Err(FileError::other(kTooManyTransfers));
  InboundWriter writer;
  writer.cancel = std::make_shared<std::atomic<bool>>(false);
  writer.budget = std::make_shared<SpoolBudget>();  // holds the live slot from here on
  writer.outcome = std::make_shared<WriterOutcome>();
  auto [tx, rx] = make_chunk_queue(kWriterQueueBuffers);
  auto body = [rx = std::make_shared<ChunkReceiver>(std::move(rx)), cancel = writer.cancel, budget = writer.budget,
               outcome = writer.outcome, setup]() mutable {
    // The session drops chunks once 256 wait here, a few milliseconds of a
    // fast send: the writer must get a CPU soon after each wake-up.
    (void)platform::prefer_short_time_slices();
    try {
      auto result = spool_writer_main(std::move(*rx), cancel, std::move(budget), setup);
      std::scoped_lock hold(outcome->mu);
      outcome->result.emplace(std::move(result));
    } catch (...) {
      // The exception must not leave the thread function. The flag is what join_writer later turns
      // into kWriterPanicked.
      std::scoped_lock hold(outcome->mu);
      outcome->panicked = true;
    }
  };
  auto thread = platform::start_thread_with_stack(kWriterThreadName, kWriterStackBytes, std::move(body));
  if (!thread) return Err(FileError::system(thread.error()));
  writer.queue = std::move(tx);
  writer.thread = std::move(*thread);
  return writer;
}

}  // namespace

// The writer held so far is let go first, so its thread is told to stop before its handles are
// overwritten. Without the self check, assigning a writer to itself would stop it.
InboundWriter& InboundWriter::operator=(InboundWriter&& other) noexcept {
  if (this != &other) {
    let_go();
    queue = std::move(other.queue);
    thread = std::move(other.thread);
    cancel = std::move(other.cancel);
    budget = std::move(other.budget);
    outcome = std::move(other.outcome);
  }
  return *this;
}

void InboundWriter::let_go() {
  // Set before the queue is closed, so a thread woken by the closing can already see that it is
  // cancelled. A null pointer means the writer was moved from or already joined.
  if (cancel) cancel->store(true);
  queue.close();
  thread.detach();
  budget.reset();
  outcome.reset();
}

std::vector<IdleExpired> InboundTransfers::purge_idle(platform::MonoTime now) {
  std::vector<IdleExpired> expired;
  for (auto it = transfers.begin(); it != transfers.end();) {
    // Exactly 60 seconds of idling counts as expired, which matches next_idle_expiry: with the
    // last activity at 10 s it names 70 s, and a purge at 70 s removes the transfer.
    if (since(it->second.last_activity, now) < kIdleTransferTime) {
      ++it;
      continue;
    }
    expired.push_back(IdleExpired{it->first, std::move(it->second.name), it->second.stored});
    progress_entries.erase(it->first);
    it = transfers.erase(it);
  }
  return expired;
}

std::optional<platform::MonoTime> InboundTransfers::next_idle_expiry() const {
  std::optional<platform::MonoTime> oldest;
  for (const auto& [_, t] : transfers) {
    if (!oldest || t.last_activity < *oldest) oldest = t.last_activity;
  }
  if (!oldest) return std::nullopt;
  return *oldest + kIdleTransferTime;
}

void InboundTransfers::sync_progress() {
  std::erase_if(progress_entries, [&](const auto& entry) { return !transfers.contains(entry.first); });
}

// Evicts one transfer when the table is full and the incoming id is new. Because false sorts
// before true, a transfer that never began goes first, even if it was active more recently than
// the begun ones; among equals the longest idle goes. The progress entry is left for
// sync_progress.
void InboundTransfers::make_room(std::uint32_t incoming) {
  if (transfers.size() < kMaxTableTransfers || transfers.contains(incoming)) return;
  auto oldest = std::min_element(transfers.begin(), transfers.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.begun, a.second.last_activity) < std::tie(b.second.begun, b.second.last_activity);
  });
  transfers.erase(oldest);
}

std::string safe_file_name(std::string_view offered) { return clipboard::pull::safe_name(offered); }

// Only the index and the stored count shrink. The bytes were already handed to the writer, so
// spool_end and the budget stay as they are.
void InboundTransfer::drop_beyond(std::uint32_t count) {
  const auto removed = chunks.erase_from(count);
  stored = stored > removed ? stored - removed : 0;
}

bool InboundTransfer::complete() const {
  if (!begun || chunks.size() != total) return false;
  if (total == 0) return true;
  // As many distinct indexes as the count, the highest count - 1: exactly 0 .. count - 1.
  return chunks.highest() == total - 1;
}

// Chunks may arrive before their begin message, so an existing entry is kept and only chunks at or
// past the announced count are dropped. A repeated begin takes the new name and count and returns
// fresh as false. The announced size serves only as the total in progress reports; the limits are
// applied to bytes received.
Begun InboundTransfers::begin(std::uint32_t id, std::string_view offered_name, std::uint64_t size,
                              std::uint32_t chunks) {
  const auto now = clock->now();
  (void)purge_idle(now);
  make_room(id);
  sync_progress();  // the evicted transfer's entry goes with it
  // Replaces an older entry too, so the next progress report is due at once.
  progress_entries[id] = InboundProgress{size, std::nullopt};
  auto found = transfers.find(id);
  const bool fresh = found == transfers.end() || !found->second.begun;
  if (found == transfers.end()) {
    InboundTransfer created;
    created.last_activity = now;
    found = transfers.emplace(id, std::move(created)).first;
  }
  auto& transfer = found->second;
  transfer.name = safe_file_name(offered_name);
  transfer.begun = true;
  transfer.total = chunks;
  transfer.last_activity = now;
  transfer.drop_beyond(chunks);
  return Begun{transfer.name, build_ack(transfer, id, now), fresh};
}

// EndFinished does not promise a whole file: it also comes for a transfer that never began or
// whose resend rounds are used up. complete() tells the difference.
EndStep InboundTransfers::end(std::uint32_t id) {
  auto found = transfers.find(id);
  if (found == transfers.end()) return EndNothing{};
  const auto now = clock->now();
  auto check = missing_for_end(found->second, now);
  if (std::holds_alternative<EndTooSoon>(check)) return EndNothing{};
  if (auto* missing = std::get_if<EndMissing>(&check)) {
    // Only a request that is really made counts as activity; an end message that came too soon
    // does not keep the transfer alive.
    found->second.last_activity = now;
    return EndResend{std::move(missing->missing), found->second.resend_count};
  }
  EndFinished finished{std::move(found->second)};
  transfers.erase(found);
  progress_entries.erase(id);
  return finished;
}

bool InboundTransfers::progress_due(std::uint32_t id, platform::MonoTime now) {
  auto found = progress_entries.find(id);
  if (found == progress_entries.end()) return false;
  auto& last = found->second.last_event;
  if (last && since(*last, now) < kProgressInterval) return false;
  last = now;
  return true;
}

std::optional<ProgressDue> InboundTransfers::progress(std::uint32_t id) {
  auto found = transfers.find(id);
  // Checked before progress_due, which would otherwise mark a report as made that is never
  // returned.
  if (found == transfers.end() || found->second.name.empty()) return std::nullopt;
  if (!progress_due(id, clock->now())) return std::nullopt;
  return ProgressDue{found->second.name, found->second.stored, progress_entries.at(id).size};
}

ChunkOutcome receive_chunk(InboundTransfers& table, std::uint32_t id, std::uint32_t index, ChunkBuffer bytes) {
  const auto now = table.clock->now();
  auto found = table.transfers.find(id);
  if (found == table.transfers.end()) {
    (void)table.purge_idle(now);
    table.sync_progress();
    table.make_room(id);
    InboundTransfer fresh;
    fresh.last_activity = now;
    found = table.transfers.emplace(id, std::move(fresh)).first;
  }
  std::uint64_t table_stored = 0;
  // The sum includes this transfer, so the step below can swap the old chunk length for the new
  // one in both totals.
  for (const auto& [_, t] : table.transfers) table_stored = saturating_step(table_stored, 0, t.stored);
  auto& transfer = found->second;
  transfer.last_activity = now;
  // Before the begin step the count is unknown, so any index is accepted until then.
  if (transfer.begun && index >= transfer.total) return Dropped{};

  const std::uint64_t len = bytes.size();
  const auto old = transfer.chunks.find(index);
  const std::uint64_t old_len = old ? old->length : 0;
  // A chunk sent again with the same length leaves the total unchanged: 5000 - 1000 + 1000 is
  // 5000.
  const auto new_stored = saturating_step(transfer.stored, old_len, len);
  const auto new_table = saturating_step(table_stored, old_len, len);
  auto fail = [&]() -> ChunkOutcome {
    // The name is moved out first, because the erase destroys the transfer; neither the reference
    // nor the iterator may be used afterwards.
    Failed failed{std::move(transfer.name)};
    table.progress_entries.erase(id);
    table.transfers.erase(found);
    return failed;
  };
  if (new_stored > kMaxTransferBytes || new_table > kMaxTransferBytes) return fail();

  auto wrote = write_chunk(transfer, index, std::move(bytes), table.spool);
  if (!wrote) {
    if (wrote.error().would_block()) return Dropped{};
    return fail();
  }
  // Set only after the write was accepted, so a dropped chunk leaves the count as it was.
  transfer.stored = new_stored;
  // New data lets the next end message ask for missing chunks without waiting out the interval.
  // The number of rounds used is not reset.
  transfer.last_resend_request.reset();
  // Once all chunks are there the acknowledgement skips the 25 ms spacing, also for a late
  // duplicate.
  const bool complete = transfer.begun && transfer.chunks.size() >= transfer.total;
  if (complete || !transfer.last_ack || since(*transfer.last_ack, now) >= kAckInterval) {
    return Ack{build_ack(transfer, id, now)};
  }
  return NoAck{};
}

Result<void, FileError> write_chunk(InboundTransfer& transfer, std::uint32_t index, ChunkBuffer&& bytes,
                                    const SpoolSetup& setup) {
  const std::uint64_t len = bytes.size();
  // A duplicate of equal length succeeds without being written, so the first copy stays. Another
  // length is an error, as the recorded place in the spool would no longer fit.
  if (auto known = transfer.chunks.find(index)) {
    if (known->length == len) return {};
    return Err(FileError::other(kChunkChangedLength));
  }
  if (!transfer.writer) {
    if (transfer.spool) return Err(FileError::other(kSpoolFinalized));
    auto started = start_writer(setup);
    if (!started) return Err(std::move(started).error());
    transfer.writer.emplace(std::move(*started));
  }
  auto& counters = inbound_counters();
  // Three reservations are taken in turn, and a refusal undoes the earlier ones. Running out of
  // chunks or bytes fails the transfer, while a full queue is reported as would_block, so only
  // this chunk is dropped.
  if (!reserve(counters.chunks, 1, kMaxAcceptedChunks)) return Err(FileError::other(kBudgetExceeded));
  if (!reserve(counters.bytes, len, kMaxAcceptedBytes)) {
    give_back(counters.chunks, 1);
    return Err(FileError::other(kBudgetExceeded));
  }
  // The queue limit counts allocated memory, so a buffer of 1000 bytes with room for 1024 costs
  // 1024. It must be read before the buffer is moved away.
  const std::uint64_t size = bytes.capacity();
  if (!reserve(counters.queued, size, kMaxQueuedBytes)) {
    give_back(counters.bytes, len);
    give_back(counters.chunks, 1);
    return Err(FileError::would_block(kQueueFull));
  }
  auto& writer = *transfer.writer;
  writer.budget->bytes.fetch_add(len);
  writer.budget->chunks.fetch_add(1);
  const auto put = writer.queue.try_put(std::move(bytes));
  if (put == QueuePut::Accepted) {
    // Offsets follow the order of acceptance, not the index. If chunk 5 with 1000 bytes comes
    // first it lies at 0, and chunk 0 after it at 1000.
    transfer.chunks.insert(index, transfer.spool_end, len);
    transfer.spool_end += len;
    return {};
  }
  // The transfer's share has to shrink together with the global counters; otherwise ~SpoolBudget
  // would give the same amount back a second time.
  writer.budget->bytes.fetch_sub(len);
  writer.budget->chunks.fetch_sub(1);
  give_back(counters.queued, size);
  give_back(counters.bytes, len);
  give_back(counters.chunks, 1);
  if (put == QueuePut::Full) return Err(FileError::would_block(kQueueFull));
  return Err(FileError::other(kWriterFailed));
}

FileAck build_ack(InboundTransfer& transfer, std::uint32_t id, platform::MonoTime now) {
  transfer.last_ack = now;
  // Starting from the cursor saves searching the received front part again. With chunks 0, 1 and 3
  // held, the cursor becomes 2, got and high are 3, and 2 is listed as missing.
  transfer.ack_cursor = std::max(transfer.ack_cursor, transfer.chunks.first_missing_from(transfer.ack_cursor));
  FileAck ack;
  ack.id = id;
  ack.got = static_cast<std::uint32_t>(std::min<std::uint64_t>(transfer.chunks.size(), UINT32_MAX));
  // An empty index gives 0 as well; got tells that apart from holding just chunk 0.
  ack.high = transfer.chunks.highest().value_or(0);
  ack.missing = transfer.chunks.missing(transfer.ack_cursor, ack.high, kAckMaxMissing);
  return ack;
}

EndCheck missing_for_end(InboundTransfer& transfer, platform::MonoTime now) {
  if (!transfer.begun) return EndDone{};
  auto missing = transfer.chunks.missing(0, transfer.total, kEndMaxMissing);
  // Tested before the interval, so a transfer with nothing missing ends at once. After eight
  // requests the next end message finishes it despite any gaps.
  if (missing.empty() || transfer.resend_count >= kMaxResendRounds) return EndDone{};
  if (transfer.last_resend_request && since(*transfer.last_resend_request, now) < kResendInterval) {
    return EndTooSoon{};
  }
  ++transfer.resend_count;
  transfer.last_resend_request = now;
  return EndMissing{std::move(missing)};
}

// Blocks until the thread has written out its queue and ended. Without a writer it succeeds and
// changes nothing, as for a file without chunks or a second call.
Result<void, FileError> join_writer(InboundTransfer& transfer) {
  if (!transfer.writer) return {};
  InboundWriter writer = std::move(*transfer.writer);
  transfer.writer.reset();
  // Closing comes before the join, since the thread waits for more chunks while the queue is open.
  // The cancel flag stays unset, unlike in let_go, because the spool is wanted.
  writer.queue.close();
  writer.thread.join();
  std::optional<Result<TransferSpool, FileError>> result;
  bool panicked = false;
  {
    std::scoped_lock hold(writer.outcome->mu);
    panicked = writer.outcome->panicked;
    result = std::move(writer.outcome->result);
    writer.outcome->result.reset();
  }
  writer.cancel.reset();  // the thread has ended: nothing to tell it
  if (panicked || !result) return Err(FileError::other(kWriterPanicked));
  if (!*result) return Err(std::move(*result).error());
  transfer.spool.reset();
  transfer.spool.emplace(std::move(**result));
  return {};
}

}  // namespace kestrune::app::files
