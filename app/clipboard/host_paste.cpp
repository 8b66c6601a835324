// The paste of a viewer's item into the host clipboard: the admission under
// the session's paste bookkeeping, and the task that gets the item (inline,
// fetched into memory or pulled into a folder of our own), writes it and
// answers the viewer.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "app/clipboard/blocking.hpp"
#include "app/clipboard/client.hpp"
#include "app/clipboard/encode.hpp"
#include "app/clipboard/host.hpp"
#include "app/clipboard/locked.hpp"
#include "app/clipboard/pull.hpp"
#include "app/clipboard/pull_set.hpp"
#include "app/host/session_event.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/text/text.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::clipboard {

namespace {

namespace wire = core::service::wire;
namespace log = core::log;
namespace stdfs = std::filesystem;
using core::runtime::Task;

// Copied out of the offer because admit_paste only borrows that message, while the paste task runs
// on after the call returns.
struct PasteRequest {
  std::string kind;
  std::string text;
  std::uint64_t total = 0;
  std::uint32_t clip = 0;
  std::uint32_t count = 0;
};

// Moved by value into host_paste, whose frame keeps it alive while paste_work and get_item borrow
// it by reference. The runtime is a bare pointer, so the job does not keep it alive.
struct PasteJob {
  shell::AppHandle app;
  std::string peer;
  file_send::SessionSender queue;
  SharedRefusal refusal;
  std::shared_ptr<PasteState> paste;
  PasteRequest request;
  core::runtime::Runtime* runtime = nullptr;
  std::uint64_t sid = 0;
};

// Asks the shared callback afresh on each call, so the answer at admission and the one just before
// the write can differ. A null pointer or an empty function counts as no refusal.
std::optional<std::string> refusal_of(const SharedRefusal& refusal) {
  if (!refusal || !*refusal) return std::nullopt;
  return (*refusal)();
}

// Used by admit_paste, which is no coroutine and so cannot await room in the queue as host_paste
// does.
void answer_now(file_send::SessionSender queue, std::uint32_t clip, std::string_view error) {
  wire::DataMsg done{wire::ClipDone{clip, false, std::string(error)}};
  (void)queue.try_send(std::move(done));  // a full or closed queue drops it
}

// The stored part into memory; a read error gives its display text.
Result<std::vector<std::uint8_t>, std::string> read_whole(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes;
  char buf[64 * 1024];
  // The last block is usually short: read then reports failure although gcount is above zero, and
  // those bytes must still be kept. A file of 100000 bytes gives 65536, then 34464, then 0, which
  // ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
  }
  // Reaching the end of the file also stops the loop, so only the bad bit tells a real read error
  // from a complete file.
  if (in.bad()) return err(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

struct Got {
  ClipItem item;
  std::string detail;
};

// Fetches the item by kind and turns it into a ClipItem with its notice text. Each kind is held to
// its limit on the announced size before any transfer starts. Nothing is written to the clipboard
// here.
Task<Result<Got, std::string>> get_item(PasteJob& job, const PullContext& ctx, std::optional<stdfs::path>& folder) {
  auto& rt = paste_runtime(job.runtime);
  const auto& r = job.request;
  if (r.kind == wire::kClipKindImage) {
    if (r.total > kPasteImageLimit) co_return err(std::string(kImageTooLarge));
    std::string name(kImagePartName);
    auto bytes = co_await fetch_single_part(ctx, std::move(name), r.total, kPasteImageLimit);
    if (!bytes.ok()) co_return err(std::move(bytes.error()));
    // The closure owns the encoded bytes, so decoding on the pool does not depend on a local of
    // this coroutine.
    auto decode = [b = std::move(bytes.value())]() -> Result<Image, std::string> { return decode_image(b); };
    auto image = co_await on_blocking_pool<Image>(rt, std::move(decode));
    if (!image.ok()) co_return err(std::move(image.error()));
    std::string detail = fmt::format(fmt::runtime(kImageDetail), image.value().width, image.value().height);
    co_return Got{ClipItem(std::move(image.value())), std::move(detail)};
  }
  if (r.kind == wire::kClipKindFiles) {
    if (r.count > kPasteMaxFiles || r.total > kPasteFilesLimit) co_return err(std::string(kTooManyFiles));
    auto parent = paste_dir(job.app, kPasteFolderName);
    if (!parent.ok()) co_return err(std::move(parent.error()));
    auto make = [p = parent.value()]() { return pull::make_folder_pruned(p, kPasteKeepFolders); };
    auto made = co_await on_blocking_pool<stdfs::path>(rt, std::move(make));
    if (!made.ok()) co_return err(std::move(made.error()));
    // Handed to the caller before the pull starts, so host_paste can release the folder even if
    // the pull fails or throws.
    folder = made.value();
    stdfs::path dest = *folder;
    stdfs::path work = *folder;
    auto pulled = co_await pull_to_folder(std::move(dest), std::move(work), ctx);
    if (!pulled.ok()) co_return err(std::move(pulled.error()));
    // Counted before the list is moved into the item on the next line; afterwards it would read as
    // empty.
    std::string detail = fmt::format(fmt::runtime(kFilesDetail), pulled.value().size());
    co_return Got{ClipItem(Files{std::move(pulled.value())}), std::move(detail)};
  }
  if (r.kind == wire::kClipKindText) {
    if (r.total > kPasteTextLimit) co_return err(std::string(kPasteTextTooLong));
    std::string name(kTextPartName);
    auto bytes = co_await fetch_single_part(ctx, std::move(name), r.total, kPasteTextLimit);
    if (!bytes.ok()) co_return err(std::move(bytes.error()));
    std::string text(bytes.value().begin(), bytes.value().end());
    // Text promises UTF-8, and these bytes come straight from the peer, so the check must precede
    // building the item.
    if (!core::text::is_valid_utf8(text)) co_return err(std::string(kTextNotUtf8));
    co_return Got{ClipItem(Text{std::move(text)}), std::string(kTextDetail)};
  }
  co_return err(std::string(kUnknownItem) + r.kind);
}

// Everything up to the write; the folder made for the paste, if any, is left in `folder`.
Task<Result<std::string, std::string>> paste_work(PasteJob& job, std::optional<PullPermit>& permit,
                                                  std::optional<stdfs::path>& folder) {
  auto& rt = paste_runtime(job.runtime);
  const auto& r = job.request;
  std::optional<Got> got;
  // Text that came inside the offer, or is empty, needs neither a permit nor a transfer. A text
  // with total 20000 and an empty text field goes to the other branch and is fetched as a part.
  if (r.kind == wire::kClipKindText && (r.total == 0 || !r.text.empty())) {
    got = Got{ClipItem(Text{r.text}), std::string(kTextDetail)};
  } else {
    // The permit goes into host_paste's variable, not a local, so it stays held through the
    // clipboard write and is let go of there on every outcome.
    if (auto taken = try_host_pull_permit()) permit.emplace(std::move(*taken));
    if (!permit) co_return err(std::string(kNoPermitFree));
    PullContext ctx;
    ctx.queue = job.queue;
    ctx.total = r.total;
    ctx.clip = r.clip;
    auto fetched = co_await get_item(job, ctx, folder);
    if (!fetched.ok()) co_return err(std::move(fetched.error()));
    got = std::move(fetched.value());
  }
  // Asked a second time because a fetch can take long and the right to paste may have gone since
  // admission. This is the last point at which nothing has reached the clipboard.
  if (auto refused = refusal_of(job.refusal)) {
    if (folder) {
      std::error_code ec;
      stdfs::remove_all(*folder, ec);  // a failure to remove is not the paste's
    }
    co_return err(std::move(*refused));
  }
  auto write = [item = std::move(got->item)]() { return write_host_clipboard(item); };
  auto written = co_await on_blocking_pool<Unit>(rt, std::move(write));
  if (!written.ok()) co_return err(std::move(written.error()));
  co_return std::move(got->detail);
}

// Runs one admitted paste to its end. The order matters: work, release of folder and permit,
// clearing of the current mark, notice or log, answer to the viewer, and last the hold on the id.
Task<> host_paste(PasteJob job) {
  std::optional<PullPermit> permit;
  std::optional<stdfs::path> folder;
  Result<std::string, std::string> outcome = err(std::string());
  try {
    outcome = co_await paste_work(job, permit, folder);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure here, so the cleanup below still runs and the
    // viewer still gets its answer.
    outcome = err(std::string(e.what()));
  }
  if (folder) pull::release_folder(*folder);
  permit.reset();
  const std::uint32_t clip = job.request.clip;
  // Cleared before the answer goes out, so a viewer that sends its next offer as soon as it sees
  // ClipDone is not told that a paste is in progress. The comparison leaves the mark alone if it
  // holds another id.
  with_lock(job.paste->mu, "paste state", [&] {
    if (job.paste->current == clip) job.paste->current.reset();
  });
  if (!outcome.ok()) {
    log::info(kHostLogTarget, kPasteFailed, {{"clip", static_cast<std::uint64_t>(clip)}, {"e", outcome.error()}});
  } else {
    host::emit_session_event(host::app_emitter(job.app), host::SessionEvent{std::string(kClipboardNoticeKind),
                                                                             job.peer, job.sid, outcome.value()});
  }
  wire::DataMsg done{wire::ClipDone{clip, outcome.ok(), outcome.ok() ? std::string() : outcome.error()}};
  (void)co_await job.queue.send(std::move(done));  // a closed queue drops it
  // The id stays in the seen set for kSeenHold after the answer, so a late repeat of the same
  // offer is dropped instead of pasted again. Other ids are not held up, as the current mark is
  // already clear.
  boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor, kSeenHold);
  try {
    co_await hold.async_wait(boost::asio::use_awaitable);
  } catch (const std::exception&) {
    // A runtime that stops ends the hold early; the id is let go of all the same.
  }
  with_lock(job.paste->mu, "paste state", [&] { job.paste->seen.erase(clip); });
}

}  // namespace

// Decides without waiting: a refusal is answered at once, an admitted offer is marked and handed
// to a task of its own. Refused and busy offers leave no trace in the bookkeeping, so the same id
// may be offered again later.
void admit_paste(HostClipHandler& h, const wire::ClipOffer& offer) {
  if (auto refused = refusal_of(h.refusal)) {
    answer_now(h.queue, offer.clip, *refused);
    return;
  }
  // The right to files counts as missing when its callback is absent or empty, the reverse of the
  // refusal callback, where absence lets the paste through.
  if (offer.kind == wire::kClipKindFiles && !(h.files && *h.files && (*h.files)())) {
    answer_now(h.queue, offer.clip, kNoFilesRight);
    return;
  }
  enum class Admit { Repeated, Busy, Start };
  // Check and marking share one hold of the lock, so two offers arriving together cannot both
  // start.
  const Admit admit = with_lock(h.paste->mu, "paste state", [&] {
    // Must come before the busy test: a repeat of the running paste would otherwise get a failed
    // ClipDone under the very id whose real answer is still to come.
    if (h.paste->seen.contains(offer.clip)) return Admit::Repeated;
    if (h.paste->current) return Admit::Busy;
    h.paste->seen.insert(offer.clip);
    h.paste->current = offer.clip;
    return Admit::Start;
  });
  if (admit == Admit::Repeated) return;
  if (admit == Admit::Busy) {
    answer_now(h.queue, offer.clip, kPasteInProgress);
    return;
  }
  PasteJob job{h.app,
               h.peer,
               h.queue,
               h.refusal,
               h.paste,
               PasteRequest{offer.kind, offer.text, offer.total, offer.clip, offer.count},
               h.runtime,
               h.sid};
  auto& rt = paste_runtime(h.runtime);
  core::runtime::spawn(core::runtime::executor(rt), host_paste(std::move(job)), "clipboard paste");
}

// Stores the part in a private folder, reads it back into memory and removes the folder before
// returning, whether the fetch succeeded, failed or threw. The limit travels with the expected
// size in the request.
Task<Result<std::vector<std::uint8_t>, std::string>> fetch_single_part(const PullContext& ctx, std::string name,
                                                                       std::uint64_t expected_size,
                                                                       std::uint64_t limit) {
  auto& rt = core::runtime::process_runtime();
  auto make = []() { return pull::make_private_folder(); };
  auto made = co_await on_blocking_pool<stdfs::path>(rt, std::move(make));
  if (!made.ok()) co_return err(std::move(made.error()));
  const stdfs::path folder = made.value();
  PartRequest request;
  request.expected_size = expected_size;
  request.folder = folder;
  request.name = std::move(name);
  request.limit = limit;
  Result<std::vector<std::uint8_t>, std::string> out = err(std::string());
  // Kept for later because a coroutine may not await inside a catch handler, and the removal below
  // is awaited.
  std::exception_ptr failed;
  try {
    auto fetched = co_await fetch_part(ctx, std::move(request));
    if (!fetched.ok()) {
      out = err(std::move(fetched.error()));
    } else {
      auto read = [stored = fetched.value()]() { return read_whole(stored); };
      out = co_await on_blocking_pool<std::vector<std::uint8_t>>(rt, std::move(read));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  auto remove = [folder]() -> Result<Unit, std::string> {
    std::error_code ec;
    stdfs::remove_all(folder, ec);  // never left behind; a failure to remove is not the fetch's
    return Unit{};
  };
  (void)co_await on_blocking_pool<Unit>(rt, std::move(remove));
  // Thrown on only once the folder has been dealt with; host_paste then turns a standard exception
  // into the viewer's error text.
  if (failed) std::rethrow_exception(failed);
  co_return out;
}

// Only joins the path; creating the folder is left to the caller.
Result<stdfs::path, std::string> paste_dir(const shell::AppHandle& app, std::string_view name) {
  auto data = core::fs::local_data_dir(app.env);
  if (!data) return err(std::string(kNoLocalDataFolder));
  return *data / name;
}

}  // namespace kestrune::app::clipboard
