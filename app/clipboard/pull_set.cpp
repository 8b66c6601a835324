/*
 * Fetches single parts from the peer and builds a whole set of files and folders out of them.
 * pull_to_folder first fetches the list of files, has it read and checked on the blocking pool,
 * then walks the entries in order: folders are made, empty files are created locally, and other
 * files go through fetch_part. Folders inside the destination are opened one piece at a time from
 * descriptors, which is how links are refused. On a failure during the walk, the recorded
 * top-level paths are removed before the error is returned.
 */
#include "app/clipboard/pull_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <system_error>
#include <utility>
#include <variant>

#include "app/clipboard/offers.hpp"
#include "app/clipboard/pull.hpp"
#include "app/clipboard/xfer.hpp"
#include "app/files/zone_mark.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/clipboard_msgs.hpp"

namespace kestrune::app::clipboard {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace wire = core::service::wire;
namespace manifest = core::config::manifest;

namespace {

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A folder descriptor this pull opened; closed with it.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `name` must be one piece: O_NOFOLLOW refuses a link only at the last piece of a path, so longer
// paths go through nested_folder.
Result<DirFd, std::string> open_dir_at(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), kDirOpen);
  if (fd < 0) return Err(os_text(errno));
  return DirFd(fd);
}

// Stem and extension split at the last dot that is not the first character.
std::pair<std::string, std::string> split_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and "gz"; ".profile" stays whole, so its numbered form is
  // ".profile (1)".
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered(const std::string& stem, const std::string& ext, int n) {
  std::string out = stem + " (" + std::to_string(n) + ")";
  if (!ext.empty()) out += "." + ext;
  return out;
}

// A new empty file under `dir` (a descriptor for `folder`).
Result<fs::path, std::string> create_empty_at(int dir, const fs::path& folder, std::string_view name) {
  const auto [stem, ext] = split_ext(name);
  for (int n = 0; n < kFreeNameTries; ++n) {
    const std::string candidate = n == 0 ? std::string(name) : numbered(stem, ext, n);
    // O_CREAT with O_EXCL checks and creates in one step, and anything already at the name, a link
    // included, gives EEXIST and moves on to the next number. For "a.txt" that is "a (1).txt", up
    // to "a (999).txt".
    const int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Err(os_text(errno));
    }
    ::close(fd);
    auto path = folder / candidate;
    files::mark_zone_identifier(path);
    return path;
  }
  return Err(std::string(kNoFreeFileName));
}

// run_blocking for results that have no empty state.
template <class F>
auto on_pool(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The wrapper returns a filled optional, which the dereference below relies on. Whatever `work`
  // holds by reference must outlive the await.
  auto wrapped = [w = std::move(work)]() mutable { return std::optional<R>(w()); };
  auto got = co_await core::runtime::run_blocking(std::move(wrapped));
  co_return std::move(*got);
}

bool is_cancelled(const PullContext& ctx) { return ctx.cancel && ctx.cancel->load(); }

void report(const PullContext& ctx, std::uint64_t done, std::uint64_t total) {
  if (ctx.progress && *ctx.progress) (*ctx.progress)(done, total);
}

// Removes what a failed pull made, never through a link.
void remove_made(const std::vector<fs::path>& made) {
  for (const auto& p : made) {
    std::error_code ec;
    // Looks at the entry itself, so a link to a folder is removed as a link. If the look fails, a
    // plain remove is still tried.
    const auto st = fs::symlink_status(p, ec);
    if (!ec && st.type() == fs::file_type::directory) {
      fs::remove_all(p, ec);
    } else {
      ec.clear();
      fs::remove(p, ec);
    }
    if (ec) core::log::debug(kPullLogTarget, kPartStays, {{"path", p.string()}, {"e", ec.message()}});
  }
}

// The list of files as the fetch stored it: read, removed, parsed, checked.
Result<std::vector<pull::PlannedEntry>, std::string> read_list(const fs::path& stored) {
  std::string bytes;
  std::error_code read_error;
  {
    std::ifstream in(stored, std::ios::binary);
    if (!in) {
      read_error = std::error_code(errno ? errno : EIO, std::system_category());
    } else {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) read_error = std::make_error_code(std::errc::io_error);
    }
  }
  std::error_code ignored;
  // Removed before any result is judged, so a read error or a bad list does not keep it in the
  // folder, which may be the destination itself. The stream is already closed by its block.
  fs::remove(stored, ignored);
  if (read_error) return Err(read_error.message());
  auto parsed = manifest::read(bytes);
  if (!parsed) return Err(manifest::bad_list_text(parsed.error()));
  return pull::check_entries(parsed.value().entries);
}

// The caller gets the text of the failure that ended the pull; trouble in the cleanup is only
// logged.
asio::awaitable<PullResult> failed_pull(std::vector<fs::path> made, std::string text) {
  auto cleanup = [made = std::move(made)] { remove_made(made); };
  co_await core::runtime::run_blocking(std::move(cleanup));
  co_return Err(std::move(text));
}

struct TopFolder {
  fs::path path;
  // Held open during the pull, so nested folders are opened from the folder that was made and not
  // by looking its path up again.
  DirFd fd;
};

// Opens (making what is missing) each folder of `rest` under `top`, one
// piece at a time, refusing a piece that is a link.
Result<DirFd, std::string> nested_folder(const TopFolder& top, const fs::path& rest, bool make) {
  DirFd cur;
  int at = top.fd.get();
  for (const auto& piece : rest) {
    const std::string name = piece.string();
    // An existing piece is accepted here, even a link; open_dir_at then refuses it if it is a link
    // or no folder. Without `make`, a missing piece fails there too.
    if (make && ::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return Err(os_text(errno));
    auto next = open_dir_at(at, name);
    if (!next) return Err(std::move(next.error()));
    // Closes the previous folder, so it must come after the next one has been opened from it.
    cur = std::move(next.value());
    at = cur.get();
  }
  // `rest` was empty, as for a file directly in the top folder. The result needs a descriptor of
  // its own, because `top` keeps and closes the other.
  if (!cur.valid()) {
    const int fd = ::fcntl(top.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Err(os_text(errno));
    cur = DirFd(fd);
  }
  return cur;
}

struct TopMade {
  fs::path path;
  DirFd fd;
};

// Does not reuse an existing folder: a taken "docs" gives "docs (1)", so a failed pull can remove
// the whole tree without touching what was there before. The name is not split at a dot, so "v1.2"
// becomes "v1.2 (1)".
Result<TopMade, std::string> make_top_folder(const fs::path& dest, const std::string& first) {
  const int dest_fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dest_fd < 0) return Err(os_text(errno));
  DirFd d(dest_fd);
  for (int n = 0; n < kFreeNameTries; ++n) {
    const std::string name = n == 0 ? first : first + " (" + std::to_string(n) + ")";
    if (::mkdirat(d.get(), name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return Err(os_text(errno));
    }
    auto opened = open_dir_at(d.get(), name);
    if (!opened) return Err(std::move(opened.error()));
    return TopMade{dest / name, std::move(opened.value())};
  }
  return Err(std::string(pull::kNoFreeFolderName));
}

}  // namespace

std::optional<std::string> take_pull_error(const PullContext& ctx) {
  if (!ctx.error) return std::nullopt;
  std::scoped_lock lock(ctx.error->mu);
  return std::exchange(ctx.error->text, std::nullopt);
}

// Silence before the first sign of data, or an outcome with an error, leads to another attempt
// under a new transfer id; a cancel, an ended session, an error the peer reported and a stall end
// the fetch at once. `ctx` is held by reference and must outlive the coroutine.
asio::awaitable<FetchResult> fetch_part(const PullContext& ctx, PartRequest request) {
  using namespace asio::experimental::awaitable_operators;
  std::string last_error(kNoAnswer);
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
    if (is_cancelled(ctx)) co_return Err(std::string(kPullCancelled));
    const std::uint32_t id = random_transfer_id();
    // Registered before the request goes out, so a quick answer finds its transfer. The request's
    // fields are not moved from, as the next attempt needs them again.
    auto guard = xfer::register_transfer(ctx.queue, id, request.folder, request.name, request.expected_size,
                                         request.limit);
    wire::DataMsg get{wire::ClipGet{ctx.clip, request.index, id}};
    auto queue = ctx.queue;
    const bool queued = co_await queue.send(std::move(get));
    if (!queued) co_return Err(std::string(kSessionEnded));
    const std::uint64_t start = xfer::activity_now_ms();
    asio::steady_timer ticker(ex);
    bool tick_now = true;  // the first tick is immediate
    bool next_attempt = false;
    while (!next_attempt) {
      if (!tick_now) {
        ticker.expires_after(kFetchTick);
        auto got = co_await (guard.done.receive() || ticker.async_wait(asio::use_awaitable));
        if (got.index() == 0) {
          auto& outcome = std::get<0>(got);
          if (!outcome) co_return Err(std::string(kTransferStopped));
          if (outcome->ok()) co_return std::move(outcome->value());
          last_error = std::move(outcome->error());
          // Leaves only the inner loop, so the next attempt starts at once, with this error kept
          // in case there is none left.
          break;
        }
      }
      tick_now = false;
      if (is_cancelled(ctx)) co_return Err(std::string(kPullCancelled));
      if (auto reported = take_pull_error(ctx)) co_return Err(std::move(*reported));
      const std::uint64_t last = guard.progress->last_activity.load();
      const std::uint64_t now = xfer::activity_now_ms();
      // Zero means no activity yet. With no sign at all an attempt ends just after 4 seconds, so
      // three take about 12 and kNoAnswer is returned.
      if (last == 0) {
        if (now - start > kFirstSignMs) next_attempt = true;
      } else if (now > last && now - last > kStallMs) {
        co_return Err(std::string(kTransferStopped));
      }
      if (!next_attempt) report(ctx, request.progress_base + guard.progress->received.load(), ctx.total);
    }
  }
  co_return Err(std::move(last_error));
}

asio::awaitable<PullResult> pull_to_folder(fs::path dest, fs::path work, const PullContext& ctx) {
  PartRequest list_request;
  list_request.folder = work;
  list_request.name = std::string(kManifestPartName);
  list_request.limit = kListLimit;
  list_request.index = kManifestPart;
  auto list_file = co_await fetch_part(ctx, std::move(list_request));
  if (!list_file) co_return Err(std::move(list_file.error()));

  auto read_job = [stored = list_file.value()] { return read_list(stored); };
  auto planned = co_await on_pool(std::move(read_job));
  if (!planned) co_return Err(std::move(planned.error()));

  std::uint64_t total = 0;
  for (const auto& e : planned.value()) total += e.size;  // at most 2 GiB after the check
  std::uint64_t done = 0;
  // Keyed by the name in the list, while the path inside is the one really made: "docs" may stand
  // for "docs (1)".
  std::map<fs::path, TopFolder> tops;
  // Top-level paths only; what lies inside a folder is removed with it.
  std::vector<fs::path> made;

  auto fail = [&](std::string text) {
    // Closes the top folders' descriptors before the folders are removed.
    tops.clear();
    return failed_pull(made, std::move(text));
  };

  for (const auto& entry : planned.value()) {
    if (is_cancelled(ctx)) co_return co_await fail(std::string(kPullCancelled));
    // "docs/a/b.txt" gives `first` "docs" and `rest` "a/b.txt"; an empty `rest` means a top-level
    // entry.
    const fs::path first = *entry.path.begin();
    fs::path rest;
    for (auto it = std::next(entry.path.begin()); it != entry.path.end(); ++it) rest /= *it;

    if (rest.empty() && entry.dir) {
      auto make_job = [dest, name = first.string()] { return make_top_folder(dest, name); };
      auto top = co_await on_pool(std::move(make_job));
      if (!top) co_return co_await fail(std::move(top.error()));
      made.push_back(top.value().path);
      tops[first] = TopFolder{top.value().path, std::move(top.value().fd)};
      continue;
    }

    fs::path folder;
    std::string name;
    DirFd parent;
    if (rest.empty()) {
      folder = dest;
      name = first.string();
      const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) co_return co_await fail(os_text(errno));
      parent = DirFd(fd);
    } else {
      auto found = tops.find(first);
      if (found == tops.end()) co_return co_await fail(std::string(kFileBeforeFolder));
      const TopFolder& top = found->second;
      // For a file, "a/b.txt" opens "a", which must exist already; for a folder, "a/b" is made
      // piece by piece.
      const fs::path inner = entry.dir ? rest : rest.parent_path();
      auto open_job = [&top, inner, make = entry.dir] { return nested_folder(top, inner, make); };
      auto opened = co_await on_pool(std::move(open_job));
      if (!opened) co_return co_await fail(std::move(opened.error()));
      if (entry.dir) continue;
      parent = std::move(opened.value());
      folder = top.path / inner;
      name = rest.filename().string();
    }

    FetchResult stored = Err(std::string());
    if (entry.size > 0) {
      PartRequest part;
      part.expected_size = entry.size;
      part.folder = folder;
      part.name = name;
      part.limit = entry.size;
      part.progress_base = done;
      part.index = entry.index;
      stored = co_await fetch_part(ctx, std::move(part));
    } else {
      // An empty file needs no request to the peer. `parent` stays open until the awaited job has
      // used its descriptor.
      auto empty_job = [fd = parent.get(), folder, name] { return create_empty_at(fd, folder, name); };
      stored = co_await on_pool(std::move(empty_job));
    }
    if (!stored) co_return co_await fail(std::move(stored.error()));
    done += entry.size;
    report(ctx, done, total);
    if (rest.empty()) made.push_back(stored.value());
  }
  co_return std::move(made);
}

namespace pull {

// `folder` itself may be a link, as it is opened without O_NOFOLLOW; `name` must be a single
// piece, since it is created directly under that descriptor.
Result<fs::path, std::string> create_empty_file(const fs::path& folder, std::string_view name) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(os_text(errno));
  DirFd dir(fd);
  return create_empty_at(dir.get(), folder, name);
}

}  // namespace pull
}  // namespace kestrune::app::clipboard
