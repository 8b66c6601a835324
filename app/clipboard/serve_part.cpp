/*
 * Handles a request for one part of a clipboard offer, from lookup to the end of the send.
 * serve_part_request resolves the offer and the part, reserves the transfer id in the store's
 * serving set, reports the file access if a notice is configured, and spawns send_part. The
 * reservation comes before the spawn, and send_part removes it once the send is over, after which
 * the id can be served again.
 */
#include "app/clipboard/serve_part.hpp"

#include <utility>

#include "app/commands/records.hpp"
#include "app/file_send/send.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/clipboard_msgs.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::clipboard {

namespace {

namespace wire = core::service::wire;

// Held by value, because the task runs on after serve_part_request has returned and must not refer
// to its arguments.
struct PartSend {
  PartLookup part;
  file_send::SessionSender queue;
  std::shared_ptr<OfferStore> store;
  SharedOffer offer;  // kept alive while its part is served
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  std::uint32_t xfer = 0;
  std::uint32_t clip = 0;
  std::uint32_t index = 0;
};

boost::asio::awaitable<void> send_part(PartSend job) {
  file_send::SendRequest request;
  request.name = job.part.name;
  request.source = job.part.source;
  request.session = job.queue;
  request.size = job.part.size;
  request.progress = job.counter;
  request.id = job.xfer;
  bool sent = false;
  try {
    sent = co_await file_send::run_send(std::move(request));
  } catch (...) {
    // The id must leave the serving set however the send ended.
    job.store->with([&](OfferStore::Locked& l) { l.serving().erase(job.xfer); });
    // Passed on to whoever runs the task; no ClipDone goes out on this path, only when run_send
    // returns false.
    throw;
  }
  if (!sent) {
    core::log::info(kOffersLogTarget, kPartSendStopped,
                    {{"clip", static_cast<std::uint64_t>(job.clip)},
                     {"index", static_cast<std::uint64_t>(job.index)},
                     {"xfer", static_cast<std::uint64_t>(job.xfer)}});
    wire::DataMsg done{wire::ClipDone{job.clip, false, std::string(kPartNotSent)}};
    (void)co_await job.queue.send(std::move(done));  // a closed queue drops it
  }
  // Released after the ClipDone was handed to the queue, so a repeated request arriving before
  // that is still turned away.
  job.store->with([&](OfferStore::Locked& l) { l.serving().erase(job.xfer); });
}

}  // namespace

void serve_part_request(const PartServe& serve, std::uint32_t clip, std::uint32_t index, std::uint32_t xfer) {
  SharedOffer offer = serve.store->find(clip);
  if (!offer) {
    core::log::info(kOffersLogTarget, kUnknownOffer, {{"clip", static_cast<std::uint64_t>(clip)}});
    return;
  }
  auto part = offer_part(*offer, index);
  if (!part) {
    core::log::info(kOffersLogTarget, kUnknownPart,
                    {{"clip", static_cast<std::uint64_t>(clip)}, {"index", static_cast<std::uint64_t>(index)}});
    return;
  }
  // Zero means the request carries no transfer id, so there is nothing to send under. The check
  // follows the lookups, so an unknown offer or part is logged even then.
  if (xfer == 0) return;
  // Test and insertion are one step under the lock; two requests with the same id cannot both see
  // it as new.
  const bool fresh = serve.store->with([&](OfferStore::Locked& l) { return l.serving().insert(xfer).second; });
  if (!fresh) return;  // the running task serves it
  // Only parts with a local path are reported, and local_paths may be shorter than the index.
  // Coming after the reservation, the notice is not repeated for a duplicate request while the
  // first is running.
  if (serve.access && serve.access->emit && index < offer->local_paths.size() && offer->local_paths[index]) {
    commands::FsAccessEvent event{serve.access->sid, serve.access->peer, "get",
                                  core::text::to_valid_utf8(offer->local_paths[index]->string())};
    serve.access->emit(kFsAccessEvent, core::json::to_value(event));
  }
  // The offer is moved only here, since the notice above still reads its paths.
  PartSend job{std::move(*part), serve.queue, serve.store, std::move(offer), serve.part_counter, xfer, clip, index};
  auto& rt = serve.runtime ? *serve.runtime : core::runtime::process_runtime();
  core::runtime::spawn(core::runtime::executor(rt), send_part(std::move(job)), "clipboard part send");
}

}  // namespace kestrune::app::clipboard
