// The clipboard on X11: one thread with its own connection and an unmapped
// window owns CLIPBOARD for what we write and asks other owners for what we
// read. Every wait is bounded and every foreign window may vanish at any
// moment; an error about it ends only the transfer it belongs to.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/clipboard.hpp"
#include "platform/linux/x11_connection.hpp"

namespace kestrune::platform::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReplyLimit = 1s;
constexpr auto kIncrChunkLimit = 1s;
// Counted from the INCR announcement, not from the request, so the slowest fetch takes about 1 s +
// 10 s = 11 s. That has to stay below kCallLimit, or callers would give up on transfers still
// running.
constexpr auto kIncrTotalLimit = 10s;
// A requestor that stops taking chunks of a reply of ours.
constexpr auto kServeIdleLimit = 10s;
constexpr auto kOwnCountLimit = 1s;
constexpr auto kTimestampLimit = 1s;
constexpr int kOwnTries = 10;
constexpr auto kOwnRetryGap = 10ms;
// The caller's own guard around one request to the thread; the thread's
// bounds above end every request well before.
constexpr auto kCallLimit = 20s;
constexpr std::size_t kMaxIncrChunkBytes = 256 * 1024;
constexpr std::size_t kMaxTextBytes = 16u << 20;
constexpr std::size_t kMaxUriListBytes = 1u << 20;
constexpr std::size_t kMaxImageBytes = 256u << 20;
// Measured on the client side, where a format 32 item takes a whole long: with 8-byte longs this
// allows 65536 / 8 = 8192 targets.
constexpr std::size_t kMaxTargetsBytes = 64u << 10;
constexpr std::size_t kAskedRecordSize = 64;

constexpr std::string_view kLostConnection = "the connection to the X server was lost";
constexpr std::string_view kCopyAction = "copy";

// Filled by position from the name table in X11Clipboard's constructor, so a new atom needs the
// same place in both lists.
struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text_plain_utf8, string, png, uri_list, gnome_files, receive, time;
};

// One form of what we own: the target it answers and the bytes (shared with
// transfers in progress, which outlive a newer write).
struct Form {
  Atom target = None;
  std::shared_ptr<const std::string> bytes;
};
using Offer = std::vector<Form>;

// A property as Xlib delivers it. A format 32 item is a long, 8 bytes on 64-bit Linux although it
// is 4 on the wire, so readers must step by sizeof(long).
struct Fetched {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format 32 items as the client's longs
};

// One request to the thread and its answer.
struct Request {
  enum class Kind : std::uint8_t { Fetch, Own } kind = Kind::Fetch;
  Atom target = None;
  // The most bytes a Fetch may bring back; a larger item ends in NotAvailable rather than being
  // cut short.
  std::size_t cap = 0;
  std::shared_ptr<const Offer> offer;
  std::uint64_t id = 0;
};
// When ok is false only error has a meaning. The id is the one of the request answered, which lets
// call() tell a late answer from its own.
struct Answer {
  std::uint64_t id = 0;
  bool ok = false;
  Fetched fetched;
  Error error;
};

// Makes the bytes for the STRING target, which is Latin-1. A code point above 0xFF becomes one
// '?', however many bytes it took, and so does a lead byte cut off at the end or a stray
// continuation byte.
std::string latin1_from_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // For "é", C3 A9: (0x03 << 6) | 0x29 = 0xE9, the Latin-1 byte.
      const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
      i += 2;
    } else {
      out.push_back('?');
      // Steps over the whole sequence, so "€" (E2 82 AC) gives one '?' and not three. In a
      // truncated sequence i may pass the end, which the loop condition allows for.
      std::size_t n = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      i += n;
    }
  }
  return out;
}

// Stands in when no X connection could be opened, so callers hold a working object and get
// NotSupported from each read and write instead of a null pointer.
class Unsupported final : public ClipboardAccess {
 public:
  Result<std::vector<std::filesystem::path>, Error> get_file_list() override { return fail(); }
  Result<std::string, Error> get_text() override { return fail(); }
  Result<Image, Error> get_image() override { return fail(); }
  Result<Unit, Error> set_text(std::string_view) override { return fail(); }
  Result<Unit, Error> set_image(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override { return fail(); }
  Result<Unit, Error> set_file_list(std::span<const std::filesystem::path>) override { return fail(); }
  std::optional<std::uint32_t> change_count() override { return std::nullopt; }
  std::vector<std::string> asked_targets() override { return {}; }

 private:
  static Err<Error> fail() { return err(error_text(ErrorKind::NotSupported)); }
};

// A public method reduces its work to one or two requests (a Fetch of TARGETS and then of one
// form, or an Own) and blocks in call() until the thread answers. The thread moves each request
// through the stages of Stage, driven by X events and deadlines, and serves other clients'
// requests in between. Once the constructor has started the thread, only the thread touches the X
// connection.
class X11Clipboard final : public ClipboardAccess {
 public:
  X11Clipboard(std::unique_ptr<x11::Connection> connection, Conversions conversions)
      : conn_(std::move(connection)), conv_(std::move(conversions)) {
    ::Display* d = conn_->get();
    const char* names[] = {"CLIPBOARD", "TARGETS",  "TIMESTAMP",     "INCR",
                           "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "image/png",
                           "text/uri-list", "x-special/gnome-copied-files", "_KESTRUNE_CLIP", "_KESTRUNE_TIME"};
    Atom a[12];
    XInternAtoms(d, const_cast<char**>(names), 12, False, a);
    atoms_ = {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]};
    XSetWindowAttributes attrs{};
    // Both the server time for taking ownership and the arrival of INCR chunks are learned from
    // PropertyNotify on this window; without this mask those stages would only time out.
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(d, conn_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWEventMask,
                         &attrs);
    int error_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_base_, &error_base)) {
      // Reports each change of owner, and also an owner whose window or client goes away, so
      // change_count() moves when the content is lost as well.
      XFixesSelectSelectionInput(d, win_, atoms_.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      has_fixes_ = true;
    }
    long max_units = XExtendedMaxRequestSize(d);
    // XExtendedMaxRequestSize returns 0 when the server lacks big requests; the ordinary limit
    // then applies.
    if (max_units == 0) max_units = XMaxRequestSize(d);
    // A quarter of the largest request, in bytes (the size is in 4-byte units).
    chunk_bytes_ = std::min<std::size_t>(kMaxIncrChunkBytes, static_cast<std::size_t>(max_units));
    XFlush(d);
    // Non-blocking at both ends: wake() must not stall a caller and run() drains until read fails.
    // Without a pipe the thread still sees requests, but only when poll times out, after a second
    // at most.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Must come last: the thread uses the window, atoms, chunk size and pipe without a lock.
    thread_ = std::thread([this] { run(); });
  }

  // The thread has to be joined before the pipe is closed and before the members, the connection
  // among them, are destroyed, because it uses them until it returns.
  ~X11Clipboard() override {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Asks for the owner's targets first and then only for the first form found there, text/uri-list
  // ahead of the file managers' form. A failure of that form is returned as it is; the other one
  // is not tried.
  Result<std::vector<std::filesystem::path>, Error> get_file_list() override {
    std::scoped_lock call(call_mu_);
    auto targets = fetch_targets();
    if (!targets) return err(std::move(targets).error());
    for (const Atom form : {atoms_.uri_list, atoms_.gnome_files}) {
      if (std::find(targets->begin(), targets->end(), form) == targets->end()) continue;
      auto got = fetch(form, kMaxUriListBytes);
      if (!got) return err(std::move(got).error());
      // Owners may label the data with the target itself or with a plain string type; both are
      // accepted as long as the items are bytes.
      if (got->format != 8 || !(got->type == form || got->type == atoms_.utf8 || got->type == atoms_.string)) {
        return err(error_text(ErrorKind::ConversionFailed));
      }
      std::string_view list = got->bytes;
      if (form == atoms_.gnome_files) {
        // The first line is the action ("copy" or "cut"), the URIs follow.
        const auto nl = list.find('\n');
        // With no newline there is only an action and no URI, so the list becomes empty and the
        // result is NotAvailable.
        list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
      }
      auto paths = paths_from_uri_list(list);
      if (paths.empty()) return err(error_text(ErrorKind::NotAvailable));
      return paths;
    }
    return err(error_text(ErrorKind::NotAvailable));
  }

  // Takes UTF-8 forms only: an owner offering nothing but STRING gives NotAvailable, although
  // set_text() offers STRING to others.
  Result<std::string, Error> get_text() override {
    std::scoped_lock call(call_mu_);
    auto targets = fetch_targets();
    if (!targets) return err(std::move(targets).error());
    for (const Atom form : {atoms_.utf8, atoms_.text_plain_utf8}) {
      if (std::find(targets->begin(), targets->end(), form) == targets->end()) continue;
      auto got = fetch(form, kMaxTextBytes);
      if (!got) return err(std::move(got).error());
      if (got->format != 8 || !(got->type == form || got->type == atoms_.utf8)) {
        return err(error_text(ErrorKind::ConversionFailed));
      }
      return conv_.valid_utf8 ? conv_.valid_utf8(got->bytes) : std::move(got->bytes);
    }
    return err(error_text(ErrorKind::NotAvailable));
  }

  Result<Image, Error> get_image() override {
    std::scoped_lock call(call_mu_);
    auto targets = fetch_targets();
    if (!targets) return err(std::move(targets).error());
    if (std::find(targets->begin(), targets->end(), atoms_.png) == targets->end()) {
      return err(error_text(ErrorKind::NotAvailable));
    }
    auto got = fetch(atoms_.png, kMaxImageBytes);
    if (!got) return err(std::move(got).error());
    if (got->format != 8 || got->type != atoms_.png || !conv_.decode_png) {
      return err(error_text(ErrorKind::ConversionFailed));
    }
    const auto& b = got->bytes;
    auto image = conv_.decode_png(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (!image) return err(error_text(ErrorKind::ConversionFailed));
    return std::move(image).value();
  }

  Result<Unit, Error> set_text(std::string_view text) override {
    // The two UTF-8 targets share this one copy, and transfers in progress keep it alive after a
    // later write.
    auto shared = std::make_shared<const std::string>(text);
    auto offer = std::make_shared<Offer>();
    offer->push_back({atoms_.utf8, shared});
    offer->push_back({atoms_.text_plain_utf8, shared});
    offer->push_back({atoms_.string, std::make_shared<const std::string>(latin1_from_utf8(text))});
    std::scoped_lock call(call_mu_);
    return own(std::move(offer));
  }

  Result<Unit, Error> set_image(std::uint64_t width, std::uint64_t height,
                                std::span<const std::uint8_t> rgba) override {
    // Encoding is done before call_mu_ is taken, so a large image does not hold up other callers
    // while it is compressed.
    if (!conv_.encode_png) return err(error_text(ErrorKind::ConversionFailed));
    auto png = conv_.encode_png(width, height, rgba);
    if (!png) return err(error_text(ErrorKind::ConversionFailed));
    auto offer = std::make_shared<Offer>();
    offer->push_back({atoms_.png, std::make_shared<const std::string>(png->begin(), png->end())});
    std::scoped_lock call(call_mu_);
    return own(std::move(offer));
  }

  Result<Unit, Error> set_file_list(std::span<const std::filesystem::path> paths) override {
    const std::string uris = uri_list_from_paths(paths);
    // The file managers' form: the action, then one URI a line.
    std::string gnome(kCopyAction);
    std::string_view rest = uris;
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      gnome.push_back('\n');
      gnome.append(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    }
    auto offer = std::make_shared<Offer>();
    offer->push_back({atoms_.uri_list, std::make_shared<const std::string>(uris)});
    offer->push_back({atoms_.gnome_files, std::make_shared<const std::string>(std::move(gnome))});
    std::scoped_lock call(call_mu_);
    return own(std::move(offer));
  }

  // Needs no request to the thread: it reads the counter that handle() raises. Without XFixes
  // changes cannot be observed, so there is no count to give.
  std::optional<std::uint32_t> change_count() override {
    if (!has_fixes_) return std::nullopt;
    return count_.load(std::memory_order_acquire);
  }

  std::vector<std::string> asked_targets() override {
    std::scoped_lock lock(asked_mu_);
    return {asked_.begin(), asked_.end()};
  }

 private:
  // ---- the callers' side: one request at a time, answered by the thread ----

  Answer call(Request request) {
    std::unique_lock lock(mu_);
    const std::uint64_t id = ++next_id_;
    request.id = id;
    request_ = std::move(request);
    answer_.reset();
    lock.unlock();
    wake();
    lock.lock();
    // A late answer to an abandoned request is never taken for this one.
    if (!answered_.wait_for(lock, kCallLimit, [&] { return answer_ && answer_->id == id; })) {
      // Withdraws the request if the thread has not taken it yet, so that it is not carried out
      // after its caller was told it failed.
      if (request_ && request_->id == id) request_.reset();
      return Answer{0, false, {}, error_text(ErrorKind::HeldByOther)};
    }
    Answer a = std::move(*answer_);
    answer_.reset();
    return a;
  }

  Result<Fetched, Error> fetch(Atom target, std::size_t cap) {
    Answer a = call(Request{Request::Kind::Fetch, target, cap, nullptr, 0});
    if (!a.ok) return err(std::move(a.error));
    return std::move(a.fetched);
  }

  // Also works while we own the clipboard: start_fetch() then builds the same kind of list from
  // held_.
  Result<std::vector<Atom>, Error> fetch_targets() {
    auto got = fetch(atoms_.targets, kMaxTargetsBytes);
    if (!got) return err(std::move(got).error());
    if (got->format != 32 || (got->type != XA_ATOM && got->type != atoms_.targets)) {
      return err(error_text(ErrorKind::ConversionFailed));
    }
    std::vector<Atom> out(got->bytes.size() / sizeof(long));
    for (std::size_t i = 0; i < out.size(); ++i) {
      long v = 0;
      // Copied rather than cast, because the string's buffer is only a run of bytes and reading
      // longs through it would break the aliasing rules.
      std::memcpy(&v, got->bytes.data() + i * sizeof(long), sizeof v);
      out[i] = static_cast<Atom>(v);
    }
    return out;
  }

  Result<Unit, Error> own(std::shared_ptr<const Offer> offer) {
    Answer a = call(Request{Request::Kind::Own, None, 0, std::move(offer), 0});
    if (!a.ok) return err(std::move(a.error));
    return Unit{};
  }

  void wake() {
    if (wake_[1] < 0) return;
    // The byte's value means nothing. If the pipe is full the write fails, which does no harm:
    // unread bytes already make poll return.
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // ---- the thread ----

  struct Transfer {
    std::shared_ptr<const std::string> bytes;
    Atom type = None;
    // Bytes already sent; when it reaches the size, the next chunk is the empty one that closes
    // the transfer.
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  // A fetch goes from Idle to FetchReply, and on to FetchIncr if the owner announces chunks. A
  // write goes to OwnTime, through OwnRetry while ownership is not obtained, and to OwnCount when
  // XFixes has yet to report it. finish() leads back to Idle from each of them.
  enum class Stage : std::uint8_t { Idle, FetchReply, FetchIncr, OwnTime, OwnRetry, OwnCount };

  // Each round handles the queued events, takes a request if idle, applies deadlines and then
  // sleeps until the next deadline, X traffic or a wake byte. After the connection breaks it keeps
  // running so that later requests get an error at once.
  void run() {
    pthread_setname_np(pthread_self(), "kestrune-clip");
    ::Display* d = conn_->get();
    while (!stop_.load()) {
      if (!conn_->broken()) {
        while (XEventsQueued(d, QueuedAfterFlush) > 0) {
          XEvent ev;
          XNextEvent(d, &ev);
          handle(ev);
        }
        XFlush(d);
      }
      take_request();
      check_deadlines();
      if (conn_->broken()) {
        transfers_.clear();
        if (stage_ != Stage::Idle) finish_error(std::string(kUnknownPrefix) + std::string(kLostConnection));
      }
      if (!conn_->broken()) {
        XFlush(d);
        // Calls that wait for a reply, such as XGetSelectionOwner, may pull events into Xlib's own
        // queue. The socket then has nothing left to read, and poll would sleep while those events
        // wait.
        if (XEventsQueued(d, QueuedAlready) > 0) continue;
      }
      // poll ignores negative descriptors, which covers both a missing pipe and a broken
      // connection.
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn_->broken() ? -1 : ConnectionNumber(d), POLLIN, 0}};
      ::poll(fds, 2, poll_timeout_ms());
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
    if (!conn_->broken()) XDestroyWindow(d, win_);
    if (stage_ != Stage::Idle) finish_error(std::string(kUnknownPrefix) + std::string(kLostConnection));
  }

  int poll_timeout_ms() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    // Both deadlines count in every stage, so each stage must set both; a stale total_deadline_
    // would make poll return at once again and again.
    if (stage_ != Stage::Idle) consider(std::min(deadline_, total_deadline_));
    for (const auto& [key, t] : transfers_) consider(t.deadline);
    if (!next) return 1000;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    // The cast drops fractions, so one is added: with 9.6 ms left it waits 10 ms and not 9, and
    // wakes once the deadline has passed instead of just before it. The upper bound lets stop_ be
    // checked every second even without a wake byte.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
  }

  void take_request() {
    // While a request is running a new one stays in request_. That happens only after a caller
    // gave up waiting, since callers are otherwise serialised.
    if (stage_ != Stage::Idle) return;
    Request r;
    {
      std::scoped_lock lock(mu_);
      if (!request_) return;
      r = std::move(*request_);
      request_.reset();
    }
    current_id_ = r.id;
    if (conn_->broken()) {
      finish_error(std::string(kUnknownPrefix) + std::string(kLostConnection));
      return;
    }
    if (r.kind == Request::Kind::Own) {
      start_own(std::move(r.offer));
    } else {
      start_fetch(r.target, r.cap);
    }
  }

  // The single way out of a request. It resets the thread's state for the next one and drops an
  // offer that did not become held_, then publishes the answer under mu_ so the waiting caller
  // cannot miss it.
  void finish(Answer a) {
    stage_ = Stage::Idle;
    incr_.clear();
    pending_offer_.reset();
    {
      std::scoped_lock lock(mu_);
      answer_ = std::move(a);
    }
    answered_.notify_all();
  }
  void finish_error(std::string text) { finish(Answer{current_id_, false, {}, std::move(text)}); }
  void finish_error(ErrorKind kind) { finish_error(error_text(kind)); }

  void check_deadlines() {
    const auto now = Clock::now();
    // A requestor that stopped deleting chunks loses its transfer here, which also frees the
    // shared bytes if nothing else holds them.
    std::erase_if(transfers_, [&](const auto& entry) { return entry.second.deadline <= now; });
    switch (stage_) {
      case Stage::Idle: return;
      case Stage::FetchReply:
      case Stage::FetchIncr:
        if (now >= deadline_ || now >= total_deadline_) finish_error(ErrorKind::HeldByOther);
        return;
      case Stage::OwnTime:
        if (now >= deadline_) finish_error(ErrorKind::HeldByOther);
        return;
      case Stage::OwnRetry:
        // This deadline is the pause between two tries and not a failure; try_own() counts the
        // tries.
        if (now >= deadline_) try_own();
        return;
      case Stage::OwnCount:
        // The write stands even when its change was never reported.
        if (now >= deadline_) finish(Answer{current_id_, true, {}, {}});
        return;
    }
  }

  // Reads and deletes a property of our window; none when it is not there.
  std::optional<Fetched> take_property(Atom property, std::size_t cap, bool& too_large) {
    ::Display* d = conn_->get();
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is in 4-byte units, and one more than the cap needs is asked for so that an
    // excess shows. With a cap of 10, 3 units read 12 bytes: 11 bytes come back whole but exceed
    // the cap, and 13 leave after = 1.
    const long units = static_cast<long>(cap / 4 + 1);
    too_large = false;
    if (XGetWindowProperty(d, win_, property, 0, units, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    Fetched f;
    f.type = type;
    f.format = format;
    // Xlib widens 32-bit items to longs, so the buffer's size follows from the C type and not from
    // format / 8.
    const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    if (data) {
      f.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
      XFree(data);
    }
    if (after > 0 || f.bytes.size() > cap) {
      too_large = true;
      // The delete flag of XGetWindowProperty works only when the whole property was read, so one
      // with a remainder has to be removed by hand.
      XDeleteProperty(d, win_, property);
    }
    return f;
  }

  void record_asked(Atom target) {
    // Asked before the lock is taken, because it may wait for the server and asked_targets()
    // should not have to wait with it.
    char* name = XGetAtomName(conn_->get(), target);
    std::scoped_lock lock(asked_mu_);
    asked_.emplace_back(name ? name : "");
    if (name) XFree(name);
    while (asked_.size() > kAskedRecordSize) asked_.pop_front();
  }

  // Starts a read, or finishes it on the spot when we own the clipboard or nobody does. Only a
  // target that is really requested from another owner is recorded.
  void start_fetch(Atom target, std::size_t cap) {
    ::Display* d = conn_->get();
    // What we own is answered from what we hold.
    if (held_) {
      if (target == atoms_.targets) {
        // The same list other clients get from on_selection_request(); the two have to stay alike.
        std::vector<long> list{static_cast<long>(atoms_.targets), static_cast<long>(atoms_.timestamp)};
        for (const auto& f : *held_) list.push_back(static_cast<long>(f.target));
        Fetched out{XA_ATOM, 32, std::string(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(long))};
        finish(Answer{current_id_, true, std::move(out), {}});
        return;
      }
      for (const auto& f : *held_) {
        if (f.target != target) continue;
        if (f.bytes->size() > cap) {
          finish_error(ErrorKind::NotAvailable);
          return;
        }
        finish(Answer{current_id_, true, Fetched{target, 8, *f.bytes}, {}});
        return;
      }
      finish_error(ErrorKind::NotAvailable);
      return;
    }
    if (XGetSelectionOwner(d, atoms_.clipboard) == None) {
      finish_error(ErrorKind::NotAvailable);
      return;
    }
    record_asked(target);
    // Clears what an abandoned earlier transfer may have left, so old data is not read as this
    // reply.
    XDeleteProperty(d, win_, atoms_.receive);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.receive, win_, CurrentTime);
    XFlush(d);
    fetch_target_ = target;
    fetch_cap_ = cap;
    stage_ = Stage::FetchReply;
    deadline_ = Clock::now() + kReplyLimit;
    // No second bound applies yet, but poll_timeout_ms() and check_deadlines() look at both.
    total_deadline_ = deadline_;
  }

  // Reads the owner's reply, which is a refusal, the whole item or the announcement of an INCR
  // transfer. Replies that do not match the fetch in progress are dropped, such as one that
  // arrives after its deadline.
  void on_selection_notify(const XSelectionEvent& ev) {
    if (stage_ != Stage::FetchReply || ev.requestor != win_ || ev.selection != atoms_.clipboard ||
        ev.target != fetch_target_) {
      return;
    }
    if (ev.property == None) {
      finish_error(ErrorKind::NotAvailable);
      return;
    }
    bool too_large = false;
    auto got = take_property(ev.property, fetch_cap_, too_large);
    if (!got) {
      finish_error(ErrorKind::ConversionFailed);
      return;
    }
    if (got->type == atoms_.incr) {
      // Taking the property told the owner to send the first chunk.
      stage_ = Stage::FetchIncr;
      incr_.clear();
      // The announcement's value is the owner's lower bound of the size:
      // room for it up front saves regrowing (and faulting in) a large item.
      if (got->format == 32 && got->bytes.size() >= sizeof(long)) {
        long bound = 0;
        std::memcpy(&bound, got->bytes.data(), sizeof bound);
        // The bound comes from another client, so it is held to the cap before any memory is
        // reserved.
        if (bound > 0) incr_.reserve(std::min(fetch_cap_, static_cast<std::size_t>(bound)));
      }
      incr_type_ = None;
      incr_format_ = 0;
      deadline_ = Clock::now() + kIncrChunkLimit;
      // Set once per transfer, while each chunk renews deadline_. An owner sending a small chunk
      // every half second thus still ends after 10 s.
      total_deadline_ = Clock::now() + kIncrTotalLimit;
      return;
    }
    if (too_large) {
      finish_error(ErrorKind::NotAvailable);
      return;
    }
    finish(Answer{current_id_, true, std::move(*got), {}});
  }

  void on_incr_chunk() {
    bool too_large = false;
    // Only the room left under the cap is allowed. With 15 MiB of a 16 MiB text received, the next
    // chunk may hold 1 MiB; with no room left the closing empty chunk still passes.
    auto got = take_property(atoms_.receive, fetch_cap_ - std::min(fetch_cap_, incr_.size()), too_large);
    if (!got || got->type == atoms_.incr) return;  // gone already, or the announcement itself
    deadline_ = Clock::now() + kIncrChunkLimit;
    if (too_large) {
      finish_error(ErrorKind::NotAvailable);
      return;
    }
    // An empty chunk ends the transfer. Type and format come from the first chunk with data, or
    // from this one if the item had none.
    if (got->bytes.empty()) {
      finish(Answer{current_id_, true, Fetched{incr_type_ == None ? got->type : incr_type_, incr_format_ ? incr_format_ : got->format,
                                  std::move(incr_)},
                    {}});
      return;
    }
    if (incr_type_ == None) {
      incr_type_ = got->type;
      incr_format_ = got->format;
    }
    incr_ += got->bytes;
  }

  void start_own(std::shared_ptr<const Offer> offer) {
    pending_offer_ = std::move(offer);
    own_tries_ = 0;
    // A zero-length append gives us the server's time for the ownership.
    XChangeProperty(conn_->get(), win_, atoms_.time, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(conn_->get());
    stage_ = Stage::OwnTime;
    deadline_ = Clock::now() + kTimestampLimit;
    total_deadline_ = deadline_;
  }

  // Takes ownership and checks it. held_ changes only after success, so a write that fails does
  // not replace the earlier offer.
  void try_own() {
    ::Display* d = conn_->get();
    XSetSelectionOwner(d, atoms_.clipboard, win_, own_time_candidate_);
    // XSetSelectionOwner reports nothing back, and the server silently ignores a time older than
    // the last change of owner, so asking is the only way to know.
    if (XGetSelectionOwner(d, atoms_.clipboard) == win_) {
      held_ = std::move(pending_offer_);
      own_time_ = own_time_candidate_;
      if (!has_fixes_) {
        finish(Answer{current_id_, true, {}, {}});
        return;
      }
      // Can be true after a retry, when the notice about an earlier try was handled during the
      // pause.
      if (own_counted_) {
        finish(Answer{current_id_, true, {}, {}});
        return;
      }
      // Waits for the XFixes notice so that change_count() normally includes this write by the
      // time the setter returns.
      stage_ = Stage::OwnCount;
      deadline_ = Clock::now() + kOwnCountLimit;
      total_deadline_ = deadline_;
      return;
    }
    // Ten tries with 10 ms between them: the write is given up about 90 ms after the first.
    if (++own_tries_ >= kOwnTries) {
      finish_error(ErrorKind::HeldByOther);
      return;
    }
    stage_ = Stage::OwnRetry;
    deadline_ = Clock::now() + kOwnRetryGap;
    total_deadline_ = deadline_;
  }

  // On our own window a new value brings the server time or a chunk. On a requestor's window a
  // deletion means it has read the last piece and wants the next.
  void on_property(const XPropertyEvent& ev) {
    if (ev.window == win_) {
      if (ev.atom == atoms_.time && stage_ == Stage::OwnTime && ev.state == PropertyNewValue) {
        own_time_candidate_ = ev.time;
        // Must be cleared before try_own(), or the notice of an earlier write would count for this
        // one.
        own_counted_ = false;
        try_own();
      } else if (ev.atom == atoms_.receive && stage_ == Stage::FetchIncr && ev.state == PropertyNewValue) {
        on_incr_chunk();
      }
      return;
    }
    if (ev.state != PropertyDelete) return;
    auto it = transfers_.find({ev.window, ev.atom});
    if (it == transfers_.end()) return;
    send_chunk(it);
  }

  using TransferKey = std::pair<Window, Atom>;

  // Sends the next piece after the requestor deleted the one before. With chunks of 262144 bytes,
  // 600000 bytes go out as 262144, 262144, 75712 and 0; the empty one tells the requestor that the
  // item is complete.
  void send_chunk(std::map<TransferKey, Transfer>::iterator it) {
    ::Display* d = conn_->get();
    Transfer& t = it->second;
    const std::size_t n = std::min(chunk_bytes_, t.bytes->size() - t.offset);
    XChangeProperty(d, it->first.first, it->first.second, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.bytes->data() + t.offset), static_cast<int>(n));
    t.offset += n;
    t.deadline = Clock::now() + kServeIdleLimit;
    if (n == 0) {
      // The closing empty chunk is out; the requestor's last delete ends it.
      const Window w = it->first.first;
      // The window was copied out first because erasing invalidates the iterator, and the entry
      // must be gone before release_requestor() looks for others.
      transfers_.erase(it);
      release_requestor(w);
    }
  }

  // One window may run several transfers through different properties, so its events are given up
  // only with the last of them.
  void release_requestor(Window w) {
    for (const auto& [key, t] : transfers_) {
      if (key.first == w) return;
    }
    XSelectInput(conn_->get(), w, NoEventMask);
  }

  // Answers another client: the data goes into a property on its window first, then
  // SelectionNotify says where. The notice is sent in every case, and property None in it means
  // refusal, so the client need not wait for a timeout.
  void on_selection_request(const XSelectionRequestEvent& rq) {
    ::Display* d = conn_->get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = None;
    // Older clients may leave the property out; by the ICCCM the target's name then serves as the
    // property.
    const Atom property = rq.property == None ? rq.target : rq.property;
    // A request dated before we became owner was meant for the previous one and is refused;
    // CurrentTime carries no date and is accepted.
    const bool ours = held_ && rq.selection == atoms_.clipboard && (rq.time == CurrentTime || rq.time >= own_time_);
    if (ours) {
      if (rq.target == atoms_.targets) {
        std::vector<long> list{static_cast<long>(atoms_.targets), static_cast<long>(atoms_.timestamp)};
        for (const auto& f : *held_) list.push_back(static_cast<long>(f.target));
        XChangeProperty(d, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (rq.target == atoms_.timestamp) {
        const long t = static_cast<long>(own_time_);
        XChangeProperty(d, rq.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = property;
      } else {
        for (const auto& f : *held_) {
          if (f.target != rq.target) continue;
          // Larger items go through INCR, since a single request has a size limit.
          if (f.bytes->size() <= chunk_bytes_) {
            XChangeProperty(d, rq.requestor, property, f.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(f.bytes->data()),
                            static_cast<int>(f.bytes->size()));
            reply.property = property;
          } else if (start_incr(rq.requestor, property, f)) {
            reply.property = property;
          }
          break;
        }
      }
    }
    XSendEvent(d, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // Announces a transfer in chunks; the first piece is sent by on_property() once the requestor
  // deletes the announcement. On failure nothing is recorded and the request is refused.
  bool start_incr(Window requestor, Atom property, const Form& form) {
    ::Display* d = conn_->get();
    {
      // Watching the requestor's window is where a vanished client shows.
      x11::ErrorTrap trap(*conn_);
      // Has to come before the announcement is written, or a quick requestor's deletion could go
      // unseen and the transfer would stall until its deadline.
      XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
      if (trap.sync()) return false;
    }
    const long size = static_cast<long>(form.bytes->size());
    XChangeProperty(d, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    // A repeated request for the same window and property replaces the transfer already running
    // there and starts from offset 0.
    transfers_[{requestor, property}] = Transfer{form.bytes, form.target, 0, Clock::now() + kServeIdleLimit};
    return true;
  }

  void handle(XEvent& ev) {
    // The extension's event numbers are known only at run time, so they cannot be cases of the
    // switch below.
    if (has_fixes_ && ev.type == fixes_event_base_ + XFixesSelectionNotify) {
      const auto& fe = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (fe.selection != atoms_.clipboard) return;
      count_.fetch_add(1, std::memory_order_acq_rel);
      // Window and time together identify the write in progress; an owner change by another client
      // only raises the count.
      if (fe.subtype == XFixesSetSelectionOwnerNotify && fe.owner == win_ &&
          fe.selection_timestamp == own_time_candidate_) {
        own_counted_ = true;
        if (stage_ == Stage::OwnCount) finish(Answer{current_id_, true, {}, {}});
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest: on_selection_request(ev.xselectionrequest); return;
      case SelectionNotify: on_selection_notify(ev.xselection); return;
      case SelectionClear:
        // A clear dated before own_time_ concerns an ownership we have since renewed and must not
        // drop the new offer. Transfers under way go on, as they hold their bytes themselves.
        if (ev.xselectionclear.selection == atoms_.clipboard && ev.xselectionclear.time >= own_time_) held_.reset();
        return;
      case PropertyNotify: on_property(ev.xproperty); return;
      case DestroyNotify: {
        const Window w = ev.xdestroywindow.window;
        // The window is gone, so there is no event selection to undo.
        std::erase_if(transfers_, [&](const auto& entry) { return entry.first.first == w; });
        return;
      }
      default: return;
    }
  }

  std::unique_ptr<x11::Connection> conn_;
  Conversions conv_;
  Atoms atoms_{};
  Window win_ = None;
  bool has_fixes_ = false;
  int fixes_event_base_ = 0;
  std::size_t chunk_bytes_ = kMaxIncrChunkBytes;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  // Raised by the thread and read by callers without a lock; it starts at 1, before any change has
  // been seen.
  std::atomic<std::uint32_t> count_{1};

  // Serialises the callers: one request at a time.
  std::mutex call_mu_;
  // Guards request_ and answer_ between a caller and the thread.
  std::mutex mu_;
  std::condition_variable answered_;
  std::optional<Request> request_;
  std::optional<Answer> answer_;
  std::uint64_t next_id_ = 0;

  // Guards the record of targets asked of other owners.
  std::mutex asked_mu_;
  std::deque<std::string> asked_;

  // The thread's own state.
  Stage stage_ = Stage::Idle;
  std::uint64_t current_id_ = 0;
  Clock::time_point deadline_;
  // Equal to deadline_ except in FetchIncr, where it bounds the whole transfer.
  Clock::time_point total_deadline_;
  Atom fetch_target_ = None;
  std::size_t fetch_cap_ = 0;
  // The chunks received so far; empty outside FetchIncr, as finish() clears it.
  std::string incr_;
  Atom incr_type_ = None;
  int incr_format_ = 0;
  std::shared_ptr<const Offer> pending_offer_;
  // What we serve as owner; null when we do not own the clipboard, in which case reads go to the
  // other owner.
  std::shared_ptr<const Offer> held_;
  Time own_time_ = CurrentTime;
  // The server time of the write in progress. It becomes own_time_ only once ownership is
  // confirmed, so requests are still judged by the old time until then.
  Time own_time_candidate_ = CurrentTime;
  bool own_counted_ = false;
  int own_tries_ = 0;
  // Replies of ours in progress, keyed by requestor window and property. They are independent of
  // stage_, so serving others goes on during a fetch or a write.
  std::map<TransferKey, Transfer> transfers_;

  std::thread thread_;
};

}  // namespace

// Never returns null: without a connection the caller gets an object whose reads and writes all
// fail with NotSupported.
std::unique_ptr<ClipboardAccess> open_system_clipboard(const std::optional<std::string>& display,
                                                       Conversions conversions) {
  std::string why;
  auto connection = x11::Connection::open(display, why);
  if (!connection) return std::make_unique<Unsupported>();
  return std::make_unique<X11Clipboard>(std::move(connection), std::move(conversions));
}

}  // namespace kestrune::platform::clipboard
