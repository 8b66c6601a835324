/*
 * Carries incoming files from their first message to a finished file or a clipboard part.
 * `handle_file_message` sends each message to its step: a begin registers the transfer, a chunk is
 * stored and acknowledged, and an end either asks for what is missing or hands the transfer to the
 * blocking pool. The steps share `HoldFiles`, where `transfers` holds the open files and
 * `held_acks` the ids whose acknowledgement was held back. The caller must also run
 * `flush_held_acks` and `expire_idle_files` on its ticks, or held acknowledgements wait for
 * another chunk and silent transfers stay open.
 */
#include "app/play/hold/files.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "app/clipboard/finish_part.hpp"
#include "app/clipboard/xfer.hpp"
#include "app/connections/connections.hpp"
#include "app/file_send/send.hpp"
#include "app/files/finish.hpp"
#include "app/files/save_spool.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::play::hold {

namespace {

namespace xfer = clipboard::xfer;
namespace json = core::json;

inline constexpr std::string_view kHoldFilesTarget = "kestrune_app::play::files";
inline constexpr std::string_view kChunksLost = "file receive: chunks lost, asking again";

core::runtime::Runtime& runtime_of(HoldFiles& f) { return f.runtime ? *f.runtime : core::runtime::process_runtime(); }

// Replies never wait: a full queue loses them and a later chunk or FileEnd makes new ones.
void offer(HoldFiles& f, wire::DataMsg reply) {
  if (f.queue) (void)f.queue->try_send(std::move(reply));
}

// The work owns move-only things such as a finish permit and changes them as it runs. Behind a
// shared pointer it can be carried by a small lambda that is copyable and callable as const.
template <class F>
void run_on_pool(HoldFiles& f, F work) {
  auto shared = std::make_shared<F>(std::move(work));
  core::runtime::spawn_blocking([shared] { (*shared)(); }, runtime_of(f));
}

void emit(const HoldApp& app, std::string_view name, const json::Value& v) {
  if (app.emit) app.emit(name, v);
}

// Copies the emit hook into the result, because the finishing job runs on the pool and may outlast
// the `HoldApp` it came from.
host::EventEmitter emitter(const HoldApp& app) {
  return [e = app.emit](std::string_view name, const json::Value& v) {
    if (e) e(name, v);
  };
}

void emit_failed(const HoldApp& app, const std::string& peer, std::string name, std::uint32_t id) {
  emit(app, host::kFileRecvEvent, host::file_recv_json(host::FileRecvEvent{peer, std::move(name), 0, false, id}));
}

// Reports progress only when `transfers.progress` says a report is due. Unknown ids and transfers
// without a name, whose begin has not arrived, are passed over silently.
void progress_step(HoldFiles& f, const HoldApp& app, const std::string& peer, std::uint32_t id) {
  auto found = f.transfers.transfers.find(id);
  if (found == f.transfers.transfers.end() || found->second.name.empty()) return;
  // A pull's part counts its bytes there and shows no progress of its own.
  if (xfer::owns_transfer(id, found->second.stored)) return;
  auto due = f.transfers.progress(id);
  if (!due) return;
  json::Value::Object o;
  o.push_back({"peer", peer});
  o.push_back({"name", std::move(due->name)});
  o.push_back({"received", due->received});
  o.push_back({"total", due->total});
  o.push_back({"xferId", static_cast<std::uint64_t>(id)});
  emit(app, host::kFileProgressEvent, json::Value(std::move(o)));
}

// The acknowledgement goes out for every begin, a repeated one too, so a host that lost the first
// answer gets another. The event is sent only for a fresh transfer that no clipboard pull owns, so
// the user sees one start per file.
void on_begin(HoldFiles& f, const HoldApp& app, const std::string& peer, wire::FileBegin& begin) {
  auto begun = f.transfers.begin(begin.id, begin.name, begin.size, begin.chunks);
  offer(f, std::move(begun.ack));
  const bool pulled = xfer::owns_transfer(begin.id, 0);
  if (!begun.fresh || pulled) return;
  json::Value::Object o;
  o.push_back({"peer", peer});
  o.push_back({"name", begun.name});
  o.push_back({"xferId", static_cast<std::uint64_t>(begin.id)});
  emit(app, kFileBeginEvent, json::Value(std::move(o)));
}

void on_chunk(HoldFiles& f, const HoldApp& app, const std::string& peer, wire::FileChunk& chunk) {
  auto outcome = files::receive_chunk(f.transfers, chunk.id, chunk.index, std::move(chunk.data));
  std::visit(overloaded{[&](files::Ack& a) {
                          // The acknowledgement sent now makes a held one needless; left in the
                          // set, the id would get a second one from `flush_held_acks`.
                          f.held_acks.erase(chunk.id);
                          offer(f, std::move(a.ack));
                          progress_step(f, app, peer, chunk.id);
                        },
                        [&](files::NoAck&) {
                          // Remembered so that the fast tick can send it later. Without this the
                          // last chunks before a pause would stay unacknowledged until another
                          // chunk came. The set keeps one entry per transfer however many chunks
                          // are held back.
                          f.held_acks.insert(chunk.id);
                          progress_step(f, app, peer, chunk.id);
                        },
                        [](files::Dropped&) {},
                        [&](files::Failed& failed) {
                          // A transfer never begun is nothing the user saw start.
                          if (!failed.name.empty()) emit_failed(app, peer, std::move(failed.name), chunk.id);
                        }},
             outcome);
}

// Both ways out call `finish_part`, so the pull hears of the part even when it failed. With no
// finish slot free it is told at once that there is no file, and the transfer is let go on return.
void finish_pulled(HoldFiles& f, xfer::LiveEntry slot, files::InboundTransfer transfer, bool complete) {
  auto permit = files::try_finish_slot();
  // Read before the transfer is moved into the job. The count is passed on even when the part
  // itself is not.
  const std::uint64_t received = transfer.stored;
  if (!permit) {
    xfer::finish_part(std::move(slot), std::nullopt, received);
    return;
  }
  // The permit travels inside the job, so its slot stays taken until the job is gone, not just
  // until this function returns.
  run_on_pool(f, [permit = std::move(*permit), slot = std::move(slot), transfer = std::move(transfer), complete,
                  received]() mutable {
    std::optional<files::InboundTransfer> kept(std::move(transfer));
    if (!complete) kept.reset();  // an incomplete part counts as none
    xfer::finish_part(std::move(slot), std::move(kept), received);
  });
}

void finish_received(HoldFiles& f, const HoldApp& app, const std::string& peer, std::uint64_t play_id,
                     std::uint32_t id, files::InboundTransfer transfer, bool complete) {
  // Does not wait for a free slot: when all are taken the file is reported as failed straight
  // away, since this runs on the session's loop.
  auto permit = files::try_finish_slot();
  if (!permit) {
    emit_failed(app, peer, transfer.name, id);
    return;
  }
  host::InboundFileJob job;
  // Name and size are copied out before the transfer is moved into the job. The job holds
  // everything by value because it runs after this call has returned.
  job.name = transfer.name;
  job.total = transfer.stored;
  job.transfer = std::move(transfer);
  job.id = id;
  job.complete = complete;
  job.peer = peer;
  job.sid = play_id;
  job.emit = emitter(app);
  // The fallback looks the folder up when the job calls it, not while the job is being filled.
  job.received_dir = f.received_dir ? f.received_dir : host::ReceivedDir([] {
    return std::optional<std::filesystem::path>(connections::received_files_dir());
  });
  job.permit.emplace(std::move(*permit));
  run_on_pool(f, [job = std::move(job)]() mutable { play::announce_inbound_file(std::move(job)); });
}

// An end has three outcomes: chunks are missing and are asked for again, the transfer is finished,
// or there is nothing to do. In the first case the function returns without touching the held
// acknowledgement, and a later end from the host decides anew.
void on_end(HoldFiles& f, const HoldApp& app, const std::string& peer, std::uint64_t play_id, wire::FileEnd& end) {
  auto step = f.transfers.end(end.id);
  if (auto* resend = std::get_if<files::EndResend>(&step)) {
    core::log::info(kHoldFilesTarget, kChunksLost,
                    {{"id", static_cast<std::uint64_t>(end.id)},
                     {"n", static_cast<std::uint64_t>(resend->missing.size())},
                     {"round", static_cast<std::uint64_t>(resend->round)}});
    offer(f, wire::FileResend{end.id, std::move(resend->missing)});
    return;
  }
  auto* finished = std::get_if<files::EndFinished>(&step);
  if (!finished) return;
  f.held_acks.erase(end.id);
  // Asked before either branch below moves the transfer away. An incomplete transfer can arrive
  // here too, so both finishing paths are given the flag.
  const bool complete = finished->transfer.complete();
  xfer::Delivery delivery;
  if (f.queue) delivery = xfer::deliver_part(*f.queue, end.id);
  if (delivery.kind == xfer::DeliveryKind::Taken && delivery.entry) {
    finish_pulled(f, std::move(*delivery.entry), std::move(finished->transfer), complete);
  } else if (delivery.kind == xfer::DeliveryKind::Ended) {
    // The pull stopped listening: the transfer goes here, its writer told to
    // stop and not waited for on the task's loop.
    return;
  } else {
    finish_received(f, app, peer, play_id, end.id, std::move(finished->transfer), complete);
  }
}

}  // namespace

// Keep this list equal to the handlers in `handle_file_message`: a type missing here is not
// recognised as a file message, and one listed here without a handler ends in the empty catch-all
// there.
bool is_file_message(const wire::DataMsg& msg) {
  return std::holds_alternative<wire::FileBegin>(msg) || std::holds_alternative<wire::FileChunk>(msg) ||
         std::holds_alternative<wire::FileEnd>(msg) || std::holds_alternative<wire::FileAck>(msg) ||
         std::holds_alternative<wire::FileResend>(msg);
}

void handle_file_message(HoldFiles& f, const HoldApp& app, std::uint64_t play_id, wire::DataMsg msg) {
  // The play session's id in decimal is the `peer` in each event sent to the interface.
  const std::string peer = std::to_string(play_id);
  std::visit(overloaded{[&](wire::FileBegin& m) { on_begin(f, app, peer, m); },
                        [&](wire::FileChunk& m) { on_chunk(f, app, peer, m); },
                        [&](wire::FileEnd& m) { on_end(f, app, peer, play_id, m); },
                        [&](wire::FileAck& a) {
                          if (f.queue) file_send::on_ack(*f.queue, a.id, a.got, a.high, std::move(a.missing));
                        },
                        [&](wire::FileResend& r) {
                          // The task gets its own copy of the queue and the moved list, never a
                          // reference to `f`, because it may still be waiting for room when
                          // `HoldFiles` is gone.
                          if (!f.queue) return;
                          // Served in a task of its own: the resend waits for room in the queue.
                          core::runtime::spawn(
                              core::runtime::executor(runtime_of(f)),
                              [missing = std::move(r.missing), queue = *f.queue,
                               id = r.id]() mutable -> core::runtime::Task<> {
                                (void)co_await file_send::on_resend(std::move(missing), queue, id);
                              },
                              "file resend");
                        },
                        [](auto&) {}},
             static_cast<wire::DataMsgVariant&>(msg));
}

// `transfers.clock` must be set before the first held acknowledgement, as it is used here without
// a test.
void flush_held_acks(HoldFiles& f) {
  if (f.held_acks.empty()) return;
  const auto now = f.transfers.clock->now();
  for (auto it = f.held_acks.begin(); it != f.held_acks.end();) {
    auto found = f.transfers.transfers.find(*it);
    // The transfer has ended or been purged since its acknowledgement was held, so there is
    // nothing left to acknowledge.
    if (found == f.transfers.transfers.end()) {
      it = f.held_acks.erase(it);
      continue;
    }
    auto& t = found->second;
    // Still within the pacing interval, so the id stays for a later tick. A transfer that has had
    // no acknowledgement yet is served at once.
    if (t.last_ack && now - *t.last_ack < files::kAckInterval) {
      ++it;
      continue;
    }
    offer(f, files::build_ack(t, *it, now));
    it = f.held_acks.erase(it);
  }
}

// `purge_idle` hands back the transfers it removed. Their held acknowledgements go with them, and
// only those with a name that belong to no clipboard pull are reported, since the user saw no
// other start.
void expire_idle_files(HoldFiles& f, const HoldApp& app, std::uint64_t play_id) {
  if (f.transfers.transfers.empty()) return;
  const std::string peer = std::to_string(play_id);
  for (auto& gone : f.transfers.purge_idle(f.transfers.clock->now())) {
    f.held_acks.erase(gone.id);
    if (gone.name.empty() || xfer::owns_transfer(gone.id, gone.stored)) continue;
    emit_failed(app, peer, std::move(gone.name), gone.id);
  }
}

}  // namespace kestrune::app::play::hold
