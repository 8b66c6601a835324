/*
 * Sends a file as numbered chunks over a session's queue and serves later requests for lost ones.
 * run_send registers an ack route, probes with FileBegin, then picks send_fast, driven by the
 * pacer and incoming reports, or send_plain, driven by a timer. It remembers the source together
 * with the chosen chunk size, because on_resend must cut the file the same way for an index to
 * mean the same bytes. Both paths close with send_end. A failed queue send or chunk read ends the
 * coroutine with false.
 */
#include "app/file_send/send.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "app/clipboard/xfer.hpp"
#include "app/file_send/chunk_reader.hpp"
#include "app/file_send/pacer.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::app::file_send {

namespace log = core::log;
using boost::asio::awaitable;

namespace {

// Rounds up without computing size + chunk - 1, which could overflow: 5000 bytes in 2048-byte
// chunks give 2 + 1 = 3. An empty file gives 0, and nothing is returned when the count does not
// fit the 32-bit index.
std::optional<std::uint32_t> chunk_count(std::uint64_t size, std::uint64_t chunk) {
  const std::uint64_t n = size / chunk + (size % chunk != 0 ? 1 : 0);
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Bytes copy_of(std::span<const std::uint8_t> data) { return Bytes(data.begin(), data.end()); }

void set_progress(const Progress& progress, std::uint64_t value) {
  if (progress) progress->store(value, std::memory_order_relaxed);
}

awaitable<bool> send_fast(SendRequest& req, std::uint32_t total, ChunkReader& reader, AckReceiver& acks,
                          Clock& clock) {
  FileSendPacer pacer(total, clock.now());
  for (;;) {
    while (auto report = acks.try_receive()) pacer.on_ack(*report, clock.now());
    // The last chunk may be short, so the product can pass the file size and is capped.
    set_progress(req.progress, std::min<std::uint64_t>(req.size, std::uint64_t{pacer.got_max} * kFastChunkBytes));
    // An empty file has a total of 0 and finishes here on the first pass, before a chunk is read.
    if (pacer.got_max >= total) co_return true;
    const auto now = clock.now();
    // Tested on every pass, also after a wait that timed out, so a silent receiver cannot keep the
    // loop going.
    if (now > pacer.last_ack && now - pacer.last_ack > kNoAckLimit) {
      log::warn(kLogTarget, kNoAckStop, {{"id", req.id}, {"got", pacer.got_max}, {"total", total}});
      co_return false;
    }
    const PaceStep step = pacer.next(now);
    if (const auto* wait = std::get_if<PaceWait>(&step)) {
      // Two layers of optional: the outer one is empty when the wait ran out, which just asks the
      // pacer again; the inner one is empty when the ack queue has closed.
      auto got = co_await core::runtime::with_timeout(clock, wait->wait, acks.receive());
      if (got) {
        if (!*got) co_return false;  // the route went away under us
        pacer.on_ack(**got, clock.now());
      }
      continue;
    }
    const auto send = std::get<PaceSend>(step);
    auto data = reader.read_chunk(send.index);
    if (!data) co_return false;
    wire::DataMsg msg{wire::FileBin{req.id, send.index, copy_of(*data)}};
    if (!co_await req.session.send(std::move(msg))) co_return false;
    // Reported only once the session queue took the chunk. That send may have waited for room, so
    // the clock is read again instead of using `now`.
    pacer.on_sent(send.index, send.resend, clock.now());
  }
}

awaitable<bool> send_plain(SendRequest& req, std::uint32_t plain, ChunkReader& reader, Clock& clock) {
  for (std::uint32_t i = 0; i < plain; ++i) {
    auto data = reader.read_chunk(i);
    if (!data) co_return false;
    wire::DataMsg msg{wire::FileChunk{req.id, i, copy_of(*data)}};
    if (!co_await req.session.send(std::move(msg))) co_return false;
    set_progress(req.progress, std::min<std::uint64_t>(req.size, (std::uint64_t{i} + 1) * kPlainChunkBytes));
    // Four chunks of 2048 bytes per 8 ms pause hold this mode to about 1 MB/s at most.
    if ((i + 1) % kPlainBurst == 0) co_await clock.sleep_for(kPlainPause);
  }
  co_return true;
}

}  // namespace

awaitable<bool> send_end(SessionSender session, std::uint32_t id, Clock& clock) {
  // Named messages, not temporaries inside co_await: GCC 12 destroys those twice.
  wire::DataMsg first{wire::FileEnd{id}};
  if (!co_await session.send(std::move(first))) co_return false;
  co_await clock.sleep_for(kEndGap);
  wire::DataMsg second{wire::FileEnd{id}};
  co_return co_await session.send(std::move(second));
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<bool> run_send(SendRequest req, Clock& clock) {
  // No structured binding: GCC 12 keeps those badly across a suspension.
  auto channel = core::runtime::make_unbounded_channel<AckReport>();
  AckReceiver ack_rx = std::move(channel.second);
  // Must come before the first FileBegin, or an early ack would find no route and be dropped.
  if (!register_ack_route(req.id, std::move(channel.first), req.session)) co_return false;
  // Built only after registration succeeded; otherwise a refused duplicate id would remove the
  // route of the send that owns it.
  AckRouteGuard guard(req.id);

  // The probe announces this count, so a file with too many chunks is refused before any message
  // goes out.
  const auto fast_chunks = chunk_count(req.size, kFastChunkBytes);
  if (!fast_chunks) co_return false;
  log::info(kLogTarget, kSendStart, {{"id", req.id}, {"name", req.name}, {"size", req.size}});

  bool fast = false;
  static constexpr PaceDuration kProbeWaits[] = {kProbeFirstWait, kProbeSecondWait};
  for (const PaceDuration wait : kProbeWaits) {
    wire::DataMsg begin{wire::FileBegin{req.id, req.name, req.size, *fast_chunks}};
    if (!co_await req.session.send(std::move(begin))) {
      co_return false;
    }
    auto got = co_await core::runtime::with_timeout(clock, wait, ack_rx.receive());
    // Any report proves that the receiver acknowledges; its numbers are not passed on to the
    // pacer. A timeout and a closed queue both count as no answer, and after two of them, about a
    // second in all, the plain mode is used.
    if (got && *got) {
      fast = true;
      break;
    }
  }

  const std::uint64_t chunk = fast ? kFastChunkBytes : kPlainChunkBytes;
  const auto chunks = chunk_count(req.size, chunk);
  if (!chunks) co_return false;
  // Stored before the first chunk goes out, so a resend request that arrives during the send
  // already finds its entry.
  remember_source(req.id, req.source, chunk, *chunks, fast, req.session, clock.now());

  auto reader = ChunkReader::open(req.source, chunk);
  if (!reader) co_return false;
  // Taken after the probe, so the logged rate leaves out the time spent waiting for an answer.
  const auto started = clock.now();

  bool sent = false;
  if (fast) {
    sent = co_await send_fast(req, *chunks, *reader, ack_rx, clock);
  } else {
    // The probes announced the count for the smaller chunks, so the plain count has to be
    // announced anew: 5000 bytes are 5 chunks of 1191 but 3 of 2048.
    wire::DataMsg begin{wire::FileBegin{req.id, req.name, req.size, *chunks}};
    if (co_await req.session.send(std::move(begin))) sent = co_await send_plain(req, *chunks, *reader, clock);
  }
  if (!sent || !co_await send_end(req.session, req.id, clock)) co_return false;

  const double secs = std::chrono::duration<double>(clock.now() - started).count();
  log::info(kLogTarget, kSendDone,
            {{"id", req.id},
             {"fast", fast},
             {"secs", secs},
             {"mb_per_s", static_cast<double>(req.size) / 1e6 / std::max(secs, 0.001)}});
  co_return true;
}
#pragma GCC diagnostic pop

awaitable<bool> start_send(std::string name, FileSource source, SessionSender session, std::uint64_t size,
                           Clock& clock) {
  SendRequest req{std::move(name), std::move(source), std::move(session), size, nullptr,
                  clipboard::random_transfer_id()};
  co_return co_await run_send(std::move(req), clock);
}

awaitable<bool> send_path(SessionSender session, std::filesystem::path path, Clock& clock) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before file_size reuses `ec` and would clear an earlier error.
  if (ec || !std::filesystem::is_regular_file(status)) co_return false;
  const auto size = std::filesystem::file_size(path, ec);
  const auto name = path.filename();
  if (ec || name.empty()) co_return false;
  FileSource source(path);
  co_return co_await start_send(name.string(), std::move(source), std::move(session), size, clock);
}

// Works on its own copy of the entry and opens a new reader, so it does not depend on the first
// send still running. Indexes go out in the order the peer listed them, and the FileEnd pair
// follows even when every index was skipped.
awaitable<bool> on_resend(std::vector<std::uint32_t> missing, SessionSender session, std::uint32_t id, Clock& clock) {
  auto entry = find_source(id);
  if (!entry) co_return false;
  // The id alone is not enough: the request must come over the session that the file was sent on.
  if (!same_session(entry->session, session)) {
    log::warn_outside(kLogTarget, kResendOtherSession, {{"id", id}});
    co_return false;
  }
  // The peer's list: never more than the receiver itself asks for.
  if (missing.size() > kResendMaxIndexes) missing.resize(kResendMaxIndexes);
  log::info(kLogTarget, kResendAsked, {{"id", id}, {"n", missing.size()}});
  auto reader = ChunkReader::open(entry->source, entry->chunk_size);
  if (!reader) co_return false;
  for (std::size_t p = 0; p < missing.size(); ++p) {
    const std::uint32_t index = missing[p];
    if (index >= entry->chunks) continue;  // past the end: nothing to read
    auto data = reader->read_chunk(index);
    if (!data) co_return false;
    if (data->empty()) continue;
    // Repeats the message type of the first send, since the stored chunk size belongs to that
    // mode.
    wire::DataMsg msg = entry->acknowledged ? wire::DataMsg{wire::FileBin{id, index, copy_of(*data)}}
                                            : wire::DataMsg{wire::FileChunk{id, index, copy_of(*data)}};
    if (!co_await session.send(std::move(msg))) co_return false;
    // `p` is the position in the list, not the chunk index: the pause falls after positions 15, 31
    // and so on.
    if (entry->acknowledged && p % kFastResendBurst == kFastResendBurst - 1) {
      co_await clock.sleep_for(kFastResendPause);
    } else if (!entry->acknowledged && (p + 1) % kPlainBurst == 0) {
      co_await clock.sleep_for(kPlainPause);
    }
  }
  co_return co_await send_end(session, id, clock);
}

}  // namespace kestrune::app::file_send
