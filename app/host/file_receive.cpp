#include "app/host/file_receive.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "app/clipboard/finish_part.hpp"
#include "app/clipboard/xfer.hpp"
#include "app/files/save_spool.hpp"
#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::app::host::handlers {

namespace {

namespace wire = core::service::wire;
namespace xfer = clipboard::xfer;

// Replies never wait: a full or closed queue loses them, and a later chunk
// or FileEnd makes new ones.
void offer(FileReceiveContext& ctx, wire::DataMsg reply) { (void)ctx.outbound.try_send(std::move(reply)); }

core::runtime::Runtime& runtime_of(FileReceiveContext& ctx) {
  return ctx.runtime ? *ctx.runtime : core::runtime::process_runtime();
}

// The pool's queue wants copyable work; the job itself moves only.
template <class F>
void run_on_pool(FileReceiveContext& ctx, F work) {
  auto shared = std::make_shared<F>(std::move(work));
  core::runtime::spawn_blocking([shared] { (*shared)(); }, runtime_of(ctx));
}

void emit_failed(FileReceiveContext& ctx, std::string name, std::uint32_t id) {
  const FileRecvEvent event{ctx.peer, std::move(name), 0, false, id};
  app_emitter(ctx.app)(kFileRecvEvent, file_recv_json(event));
}

void progress_step(FileReceiveContext& ctx, std::uint32_t id) {
  auto found = ctx.transfers.transfers.find(id);
  if (found == ctx.transfers.transfers.end() || found->second.name.empty()) return;
  // A pull's part counts its bytes there and never shows a progress of its own.
  if (xfer::owns_transfer(id, found->second.stored)) return;
  auto due = ctx.transfers.progress(id);
  if (!due) return;
  core::json::Value::Object o;
  o.push_back({"peer", ctx.peer});
  o.push_back({"name", std::move(due->name)});
  o.push_back({"received", due->received});
  o.push_back({"total", due->total});
  o.push_back({"xferId", static_cast<std::uint64_t>(id)});
  app_emitter(ctx.app)(kFileProgressEvent, core::json::Value(std::move(o)));
}

void on_begin(FileReceiveContext& ctx, wire::FileBegin& begin) {
  auto begun = ctx.transfers.begin(begin.id, begin.name, begin.size, begin.chunks);
  offer(ctx, std::move(begun.ack));
  (void)xfer::owns_transfer(begin.id, 0);
}

// The held acknowledgements whose pacing has passed; true while some still wait.
bool send_held_acks(FileReceiveContext& ctx) {
  const auto now = ctx.transfers.clock->now();
  for (auto it = ctx.held_acks.begin(); it != ctx.held_acks.end();) {
    auto found = ctx.transfers.transfers.find(*it);
    if (found == ctx.transfers.transfers.end()) {
      it = ctx.held_acks.erase(it);
      continue;
    }
    auto& t = found->second;
    if (t.last_ack && now - *t.last_ack < files::kAckInterval) {
      ++it;
      continue;
    }
    offer(ctx, files::build_ack(t, *it, now));
    it = ctx.held_acks.erase(it);
  }
  return !ctx.held_acks.empty();
}

boost::asio::awaitable<void> held_ack_wait(std::weak_ptr<FileReceiveContext> weak) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(files::kAckInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto ctx = weak.lock();
    if (!ctx) co_return;
    std::scoped_lock hold(*ctx->mu);
    if (!send_held_acks(*ctx)) {
      ctx->ack_wait_armed = false;
      co_return;
    }
  }
}

void hold_ack(FileReceiveContext& ctx, std::uint32_t id) {
  if (!ctx.runtime || ctx.self.expired()) return;
  ctx.held_acks.insert(id);
  if (ctx.ack_wait_armed) return;
  ctx.ack_wait_armed = true;
  boost::asio::co_spawn(core::runtime::executor(*ctx.runtime), held_ack_wait(ctx.self), boost::asio::detached);
}

// Lets go of the transfers idle for a minute; the user sees the begun ones fail.
void expire_idle(FileReceiveContext& ctx) {
  for (auto& gone : ctx.transfers.purge_idle(ctx.transfers.clock->now())) {
    ctx.held_acks.erase(gone.id);
    if (gone.name.empty() || xfer::owns_transfer(gone.id, gone.stored)) continue;
    emit_failed(ctx, std::move(gone.name), gone.id);
  }
}

// Holds the context only between sleeps: the session's end still drops it, and
// the wait looks again at least every second so that it ends soon after (a
// runtime that is stopping waits for its tasks).
boost::asio::awaitable<void> idle_expiry_wait(std::weak_ptr<FileReceiveContext> weak, core::runtime::Clock& clock) {
  // Spawned under the handler's lock, and a spawn may begin at once on this
  // thread: the first look waits until the handler has let go.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  for (;;) {
    platform::MonoTime due{};
    {
      auto ctx = weak.lock();
      if (!ctx) co_return;
      std::scoped_lock hold(*ctx->mu);
      expire_idle(*ctx);
      auto next = ctx->transfers.next_idle_expiry();
      if (!next) {
        ctx->idle_wait_armed = false;
        co_return;
      }
      due = *next;
    }
    co_await clock.sleep_until(std::min(due, clock.now() + std::chrono::seconds(1)));
  }
}

void arm_idle_expiry(FileReceiveContext& ctx) {
  if (ctx.idle_wait_armed || ctx.transfers.transfers.empty() || !ctx.runtime || ctx.self.expired()) return;
  ctx.idle_wait_armed = true;
  auto& clock = ctx.clock ? *ctx.clock : core::runtime::system_clock();
  boost::asio::co_spawn(core::runtime::executor(*ctx.runtime), idle_expiry_wait(ctx.self, clock),
                        boost::asio::detached);
}

void on_chunk(FileReceiveContext& ctx, wire::FileChunk& chunk) {
  auto outcome = files::receive_chunk(ctx.transfers, chunk.id, chunk.index, std::move(chunk.data));
  std::visit(overloaded{[&](files::Ack& a) {
                          ctx.held_acks.erase(chunk.id);
                          offer(ctx, std::move(a.ack));
                          progress_step(ctx, chunk.id);
                        },
                        [&](files::NoAck&) {
                          hold_ack(ctx, chunk.id);
                          progress_step(ctx, chunk.id);
                        },
                        [](files::Dropped&) {},
                        [&](files::Failed& f) {
                          // An entry that was never begun (a late chunk of a transfer already
                          // finished, or one before its begin) is nothing the user saw start:
                          // its failure would read as a failed file.
                          if (!f.name.empty()) emit_failed(ctx, std::move(f.name), chunk.id);
                        }},
             outcome);
}

void finish_pull_part(FileReceiveContext& ctx, xfer::LiveEntry slot, files::InboundTransfer transfer, bool complete) {
  auto permit = files::try_finish_slot();
  const std::uint64_t received = transfer.stored;
  if (!permit) {
    xfer::finish_part(std::move(slot), std::nullopt, received);
    return;  // the transfer goes here, spool and all
  }
  run_on_pool(ctx, [permit = std::move(*permit), slot = std::move(slot), transfer = std::move(transfer), complete,
                    received]() mutable {
    std::optional<files::InboundTransfer> kept(std::move(transfer));
    // An incomplete part is thrown away first and counts as none.
    if (!complete) kept.reset();
    xfer::finish_part(std::move(slot), std::move(kept), received);
  });
}

void finish_file(FileReceiveContext& ctx, std::uint32_t id, files::InboundTransfer transfer, bool complete) {
  auto permit = files::try_finish_slot();
  if (!permit) {
    emit_failed(ctx, transfer.name, id);
    return;
  }
  InboundFileJob job;
  job.name = transfer.name;
  job.total = transfer.stored;
  job.transfer = std::move(transfer);
  job.id = id;
  job.complete = complete;
  job.peer = ctx.peer;
  job.sid = ctx.sid;
  job.emit = app_emitter(ctx.app);
  job.received_dir = ctx.received_dir;
  job.permit.emplace(std::move(*permit));
  run_on_pool(ctx, [job = std::move(job)]() mutable { announce_inbound_file(std::move(job)); });
}

void on_end(FileReceiveContext& ctx, wire::FileEnd& end) {
  auto step = ctx.transfers.end(end.id);
  if (auto* resend = std::get_if<files::EndResend>(&step)) {
    core::log::info(kFileLogTarget, kChunksLostLog,
                    {{"id", static_cast<std::uint64_t>(end.id)},
                     {"n", static_cast<std::uint64_t>(resend->missing.size())},
                     {"round", static_cast<std::uint64_t>(resend->round)}});
    offer(ctx, wire::FileResend{end.id, std::move(resend->missing)});
    return;
  }
  auto* finished = std::get_if<files::EndFinished>(&step);
  if (!finished) return;
  const bool complete = finished->transfer.complete();
  auto delivery = xfer::deliver_part(ctx.outbound, end.id);
  if (delivery.kind == xfer::DeliveryKind::Taken && delivery.entry) {
    finish_pull_part(ctx, std::move(*delivery.entry), std::move(finished->transfer), complete);
  } else if (delivery.kind == xfer::DeliveryKind::Ended) {
    // The pull stopped listening: the transfer goes here, its writer told to
    // stop and not waited for on the session's task.
    return;
  } else if (finished->transfer.begun) {
    finish_file(ctx, end.id, std::move(finished->transfer), complete);
  }
  // Never begun (a late chunk and FileEnd of a transfer already finished, or
  // a begin that never came): nothing the user saw start, so no failure is
  // reported; the transfer goes here, its spool with it.
}

}  // namespace

void receive_file(FileReceiveContext& ctx, wire::DataMsg message) {
  // A session without file rights learns nothing, not even that it was refused.
  if (!ctx.registry || !session_may_use_files(*ctx.registry, ctx.registry_sid)) return;
  std::scoped_lock hold(*ctx.mu);
  std::visit(overloaded{[&](wire::FileBegin& m) { on_begin(ctx, m); }, [&](wire::FileChunk& m) { on_chunk(ctx, m); },
                        [&](wire::FileEnd& m) { on_end(ctx, m); }, [](auto&) {}},
             static_cast<wire::DataMsgVariant&>(message));
  arm_idle_expiry(ctx);
}

}  // namespace kestrune::app::host::handlers
