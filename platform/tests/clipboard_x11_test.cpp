// The X11 clipboard against a real server and xclip as the other program:
// text both ways (large ones in chunks, larger than the server's largest
// request), file lists as file managers read them, change counting, owners
// that never answer or vanish, and requestors that vanish mid-transfer.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/x11_client.hpp"
#include "common/testing/xclip.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/clipboard.hpp"
// Xlib's macros come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrune::platform::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server's largest request in this test, in MiB: a 3 MiB text is larger.
constexpr const char* kMaxRequestMiB = "1";
constexpr std::size_t kLargerThanARequest = 3u << 20;
// A new xclip on a loaded machine can take seconds to start and own the
// clipboard; the wait ends as soon as it does.
constexpr auto kXclipOwnLimit = 20s;

// Numbered lines make each stretch of the text different, so a lost, doubled or swapped chunk
// shows in a comparison. The two- and three-byte characters in every line let chunk borders fall
// inside a character.
std::string big_text(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\n";
  // The last line usually overshoots n and is cut here, perhaps within a character. The loop below
  // then drops the trailing non-ASCII bytes, whole characters too, so the result can be up to five
  // bytes shorter than n.
  s.resize(n);
  // Never end inside a multi-byte character.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
  return s;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  // An absent xclip fails the test, while a server that cannot start only skips it. The server
  // comes first because everything after it connects to its display.
  void SetUp() override {
    ASSERT_TRUE(testing::Xclip::installed()) << testing::kXclipMissing;
    auto s = testing::Xvfb::start({.width = 320, .height = 240, .extra_args = {"-maxbigreqsize", kMaxRequestMiB}});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    clip_ = open_system_clipboard(server_->display_name(), {});
    xclip_ = std::make_unique<testing::Xclip>(server_->display_name());
    watcher_ = testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(watcher_);
  }

  // A count that cannot be had reads as 0, so a wait in count_passes then runs out instead of
  // crashing.
  std::uint32_t count() { return clip_->change_count().value_or(0); }

  // Polls, because another program's change reaches our count some time after it happens. The
  // count must become strictly greater than the given one.
  bool count_passes(std::uint32_t than, std::chrono::milliseconds limit = kXclipOwnLimit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (count() > than) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // xclip owning the clipboard with `bytes`, once the server says so and
  // our count has seen a change since (an earlier owner's exit may be
  // counted late, so the count alone does not tell).
  testing::Child offer(std::string_view target, std::string_view bytes) {
    // Both starting values are taken before xclip runs; taken later, they could already include
    // its change and the waits below would never end early.
    const auto before = count();
    const auto old_owner = watcher_->selection_owner("CLIPBOARD");
    testing::Child c = xclip_->offer(target, bytes);
    const auto deadline = Clock::now() + kXclipOwnLimit;
    auto owner = old_owner;
    // An owner of 0 means nobody holds the selection, which can be seen briefly when the old owner
    // leaves before xclip takes over. Only a new, nonzero window ends the wait.
    while (Clock::now() < deadline && (owner == old_owner || owner == 0)) {
      std::this_thread::sleep_for(2ms);
      owner = watcher_->selection_owner("CLIPBOARD");
    }
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return
    // the child.
    EXPECT_TRUE(owner != old_owner && owner != 0) << "xclip never took the clipboard";
    EXPECT_TRUE(count_passes(before)) << "the change was not counted";
    return c;
  }

  // Declared first and so destroyed last: the clients below go away while their server still runs.
  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<ClipboardAccess> clip_;
  std::unique_ptr<testing::Xclip> xclip_;
  std::unique_ptr<testing::XClient> watcher_;
};

// The short texts cover characters of one to four bytes and a lone space. Each text first goes out
// from us to xclip under two target names, then comes back in from xclip.
TEST_F(ClipboardX11Test, TextGoesBothWaysWhateverItsSize) {
  const std::vector<std::string> texts = {"plain ascii", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", " ",
                                          big_text(1u << 20), big_text(kLargerThanARequest)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(clip_->set_text(text));
    EXPECT_EQ(xclip_->read("UTF8_STRING"), text);
    EXPECT_EQ(xclip_->read("text/plain;charset=utf-8"), text);
    // xclip takes the clipboard from us here, so the read below has to fetch the text through the
    // server and cannot be answered from what we set.
    auto owner = offer("UTF8_STRING", text);
    auto got = clip_->get_text();
    ASSERT_TRUE(got) << got.error();
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of text.
    EXPECT_TRUE(*got == text) << "read " << got->size() << " bytes";
  }
  // An empty text is there, and empty.
  auto owner = offer("UTF8_STRING", "");
  // Empty content must come back as a success of length zero, distinct from the kNotAvailable
  // error for content that is not there.
  auto got = clip_->get_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
}

TEST_F(ClipboardX11Test, TargetsNameWhatWeOffer) {
  ASSERT_TRUE(clip_->set_text("x"));
  auto targets = xclip_->read("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    EXPECT_NE(targets->find(t), std::string::npos) << t << " missing from " << *targets;
  }
  EXPECT_EQ(targets->find("image/png"), std::string::npos);
  // Latin-1 for the old form; what it cannot hold becomes '?'.
  ASSERT_TRUE(clip_->set_text("caf\xC3\xA9 \xE2\x82\xAC"));
  // The bytes C3 A9 are U+00E9, which is the single byte E9 in Latin-1; the euro sign has no code
  // there.
  EXPECT_EQ(xclip_->read("STRING"), "caf\xE9 ?");
  EXPECT_EQ(xclip_->read("image/png"), std::nullopt);

  const std::vector<std::filesystem::path> files = {"/tmp/a"};
  ASSERT_TRUE(clip_->set_file_list(files));
  targets = xclip_->read("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_NE(targets->find("text/uri-list"), std::string::npos);
  EXPECT_NE(targets->find("x-special/gnome-copied-files"), std::string::npos);
  // Setting files replaces the text altogether, so the text targets must be gone and not offered
  // beside the list.
  EXPECT_EQ(targets->find("UTF8_STRING"), std::string::npos);
}

TEST_F(ClipboardX11Test, FileListsKeepEveryByteOfTheirNames) {
  // The last name holds the byte FF, which is valid in a Linux path but not in UTF-8. It has to
  // travel as %FF and come back unchanged.
  const std::vector<std::filesystem::path> paths = {"/tmp/with space.txt", "/tmp/\xC3\xA9t\xC3\xA9/caf\xC3\xA9",
                                                    std::string("/tmp/odd\xFF") + "name"};
  ASSERT_TRUE(clip_->set_file_list(paths));
  const std::string uris = "file:///tmp/with%20space.txt\r\nfile:///tmp/%C3%A9t%C3%A9/caf%C3%A9\r\nfile:///tmp/odd%FFname\r\n";
  EXPECT_EQ(xclip_->read("text/uri-list"), uris);
  auto gnome = xclip_->read("x-special/gnome-copied-files");
  ASSERT_TRUE(gnome);
  // The same URIs in another frame: the operation word on the first line, a bare line feed between
  // entries and none after the last, where the URI list ends every entry with CR LF.
  EXPECT_EQ(*gnome, "copy\nfile:///tmp/with%20space.txt\nfile:///tmp/%C3%A9t%C3%A9/caf%C3%A9\nfile:///tmp/odd%FFname");
  auto own = clip_->get_file_list();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, paths);

  // The same bytes now come from xclip, so this read tests the parsing of a foreign list and not
  // our own held paths.
  auto owner = offer("text/uri-list", uris);
  auto got = clip_->get_file_list();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, paths);
  // A list of files has no text form.
  EXPECT_EQ(clip_->get_text().error(), kNotAvailable);
}

TEST_F(ClipboardX11Test, FileManagersListReadsToo) {
  // Only this target is offered, with no text/uri-list, so the reader has to use it: it drops the
  // "copy" line and decodes %20 to a space.
  auto owner = offer("x-special/gnome-copied-files", "copy\nfile:///home/u/a%20b\nfile:///home/u/c");
  auto got = clip_->get_file_list();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::filesystem::path>{"/home/u/a b", "/home/u/c"}));
}

TEST(ClipboardUriList, ReadsOnlyLocalFileUris) {
  struct Case {
    std::string list;
    std::vector<std::filesystem::path> paths;
  };
  // CR LF and bare LF both end a line. An empty host or localhost is local, while another host,
  // another scheme, comments and blank lines are skipped. Escapes are decoded once, so d%2Fe
  // becomes d/e, and a malformed one such as %zz or a cut-off %4 stays as written. %00 becomes a
  // real NUL, which is why that expected path is built with its length of 5.
  const std::vector<Case> cases = {
      {"file:///a\r\nfile://localhost/b\nfile://elsewhere/c\r\n", {"/a", "/b"}},
      {"# a comment\r\nhttp://example.invalid/x\r\n\r\nfile:///d%2Fe", {"/d/e"}},
      {"file:///bad%zzpercent%4", {"/bad%zzpercent%4"}},
      {"file:///%00nul", {std::string("/\0nul", 5)}},
      {"file://", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
  const std::vector<std::filesystem::path> odd = {"/x/~a-b_c.d", "/y/#?%"};
  // Letters, digits and ~ - _ . stay as they are; # ? % become %23 %3F %25, since left bare they
  // would read as a fragment, a query or an escape.
  EXPECT_EQ(uri_list_from_paths(odd), "file:///x/~a-b_c.d\r\nfile:///y/%23%3F%25\r\n");
  EXPECT_EQ(paths_from_uri_list(uri_list_from_paths(odd)), odd);
}

TEST_F(ClipboardX11Test, EveryOwnerChangeCountsAndOurWriteBeforeItReturns) {
  // A fresh clipboard counts as 1, so it differs from the 0 that count() gives when there is no
  // count.
  const auto first = clip_->change_count();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // Each xclip ends by itself when the next owner comes; the last one
  // loses the selection to our first write, so no client leaving is counted
  // in between.
  std::vector<testing::Child> owners;
  for (int i = 0; i < 3; ++i) {
    const auto before = count();
    owners.push_back(xclip_->offer("UTF8_STRING", "from xclip " + std::to_string(i)));
    EXPECT_TRUE(count_passes(before)) << i;
  }
  for (int i = 0; i < 5; ++i) {
    const auto before = count();
    ASSERT_TRUE(clip_->set_text("ours " + std::to_string(i)));
    // Read at once, without polling: set_text must not return until its own change is counted.
    // Exactly one more also rules out counting a write twice.
    EXPECT_EQ(count(), before + 1) << i;
  }
}

TEST_F(ClipboardX11Test, LosingTheSelectionDropsWhatWeHeld) {
  ASSERT_TRUE(clip_->set_text("ours"));
  EXPECT_EQ(clip_->get_text().value_or(""), "ours");
  EXPECT_TRUE(clip_->asked_targets().empty()) << "our own content needs no round trip";
  auto owner = offer("UTF8_STRING", "theirs");
  EXPECT_EQ(clip_->get_text().value_or(""), "theirs");
  // Reading from another owner first asks what it offers and then asks for the text, so two
  // requests in this order are the whole exchange.
  EXPECT_EQ(clip_->asked_targets(), (std::vector<std::string>{"TARGETS", "UTF8_STRING"}));
  // Taking it back ends xclip, which served until it lost the selection.
  ASSERT_TRUE(clip_->set_text("ours again"));
  EXPECT_TRUE(owner.wait_exit(5000ms));
  EXPECT_EQ(xclip_->read("UTF8_STRING"), "ours again");
}

// Two different situations must give the same error: no owner at all, and an owner that does not
// offer the wanted kind.
TEST_F(ClipboardX11Test, NothingOnTheClipboardIsNotAvailable) {
  EXPECT_EQ(clip_->get_text().error(), kNotAvailable);
  EXPECT_EQ(clip_->get_file_list().error(), kNotAvailable);
  EXPECT_EQ(clip_->get_image().error(), kNotAvailable);
  auto owner = offer("UTF8_STRING", "only text");
  EXPECT_EQ(clip_->get_image().error(), kNotAvailable);
  EXPECT_EQ(clip_->get_file_list().error(), kNotAvailable);
}

TEST(ClipboardX11NoDisplay, EveryCallIsNotSupported) {
  const char* saved = ::getenv("DISPLAY");
  // Copied before unsetenv, because changing the environment may invalidate the pointer from
  // getenv. After that, the pointer is only tested for null.
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  auto clip = open_system_clipboard(std::nullopt, {});
  // The variable is restored before any expectation runs, so later tests see the old environment.
  // The clipboard was opened without a display and has to keep answering kNotSupported.
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  EXPECT_EQ(clip->get_text().error(), kNotSupported);
  EXPECT_EQ(clip->set_text("x").error(), kNotSupported);
  EXPECT_EQ(clip->get_file_list().error(), kNotSupported);
  EXPECT_FALSE(clip->change_count());
  auto unreachable = open_system_clipboard(":987654", {});
  EXPECT_EQ(unreachable->get_image().error(), kNotSupported);
}

TEST(ClipboardX11NoFixes, WithoutTheExtensionThereIsNoCountButWritesWork) {
  ASSERT_TRUE(testing::Xclip::installed()) << testing::kXclipMissing;
  // XFIXES is the extension that reports a selection's change of owner, so without it there is
  // nothing to count from.
  auto s = testing::Xvfb::start({.width = 320, .height = 240, .extra_args = {"-extension", "XFIXES"}});
  if (!s) GTEST_SKIP() << s.error();
  auto clip = open_system_clipboard((*s)->display_name(), {});
  EXPECT_FALSE(clip->change_count());
  const auto start = Clock::now();
  ASSERT_TRUE(clip->set_text("no count"));
  EXPECT_LT(Clock::now() - start, 500ms) << "a write waits for no change event that cannot come";
  testing::Xclip xclip((*s)->display_name());
  EXPECT_EQ(xclip.read("UTF8_STRING"), "no count");
}

TEST_F(ClipboardX11Test, AnOwnerThatNeverAnswersIsHeldByAnotherParty) {
  auto silent = testing::XClient::connect(server_->display_name());
  ASSERT_TRUE(silent);
  const auto before = count();
  ASSERT_TRUE(silent->own_selection("CLIPBOARD"));
  // Waits until our side has noticed the new owner, so that the read below is surely aimed at the
  // silent client.
  ASSERT_TRUE(count_passes(before));
  const auto start = Clock::now();
  auto got = clip_->get_text();
  // The owner never replies, so only the reader's own time limit can end this call.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kHeldByOther);
  // Writing takes it over.
  ASSERT_TRUE(clip_->set_text("mine"));
  EXPECT_EQ(xclip_->read("UTF8_STRING"), "mine");
}

// A plain Xlib client for the misbehaving peers.
class RawClient {
 public:
  // When the display cannot be opened the object stays without a window; check ok() before using
  // anything else here.
  explicit RawClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    // Property changes must be asked for, as they announce the chunks of an incremental transfer.
    // Selection requests and notifications arrive without a mask.
    XSelectInput(d_, w_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
  }
  ~RawClient() { vanish(); }
  bool ok() const { return d_ != nullptr; }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  // Closes the connection at once, as a crashed program would.
  void vanish() {
    if (d_) XCloseDisplay(d_);
    // Cleared so that the destructor can call this again after an explicit vanish without closing
    // the display twice.
    d_ = nullptr;
  }
  // Events of other types met on the way are taken off the queue and lost, so wait for events in
  // the order they are due.
  std::optional<XEvent> next(int type, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // Xlib's queue is emptied before polling: events it has already read from the socket would
      // not wake poll.
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == type) return ev;
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return std::nullopt;
  }
  Display* d_;
  Window w_ = 0;
  Atom clipboard_ = 0;
};

TEST_F(ClipboardX11Test, ARequestorThatVanishesMidTransferEndsOnlyItsOwn) {
  const std::string text = big_text(kLargerThanARequest);
  ASSERT_TRUE(clip_->set_text(text));
  RawClient peer(server_->display_name());
  ASSERT_TRUE(peer.ok());
  const Atom prop = peer.atom("PEER_PROP");
  XConvertSelection(peer.d_, peer.clipboard_, peer.atom("UTF8_STRING"), prop, peer.w_, CurrentTime);
  XFlush(peer.d_);
  ASSERT_TRUE(peer.next(SelectionNotify));
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Reading with delete set to True removes the INCR property, and that removal tells the owner to
  // start sending chunks. The length of 16 counts 32-bit units, so at most 64 bytes are read.
  XGetWindowProperty(peer.d_, peer.w_, prop, 0, 16, True, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  EXPECT_EQ(type, peer.atom("INCR"));
  // The first chunk comes; this requestor never takes it.
  std::optional<XEvent> chunk;
  // Our own delete above also raises a PropertyNotify, which this loop passes over. The one for
  // the INCR property itself was discarded while waiting for SelectionNotify, so a new value here
  // is the first chunk.
  while ((chunk = peer.next(PropertyNotify)) && chunk->xproperty.state != PropertyNewValue) {
  }
  ASSERT_TRUE(chunk);
  // Another reader is served in full meanwhile, and after the first vanished.
  EXPECT_TRUE(xclip_->read("UTF8_STRING") == text);
  peer.vanish();
  EXPECT_TRUE(xclip_->read("UTF8_STRING") == text);
  EXPECT_EQ(clip_->get_text().value_or(""), text);
}

TEST_F(ClipboardX11Test, AnOwnerThatVanishesMidTransferIsHeldByAnotherParty) {
  RawClient owner(server_->display_name());
  ASSERT_TRUE(owner.ok());
  const Atom utf8 = owner.atom("UTF8_STRING");
  const Atom targets = owner.atom("TARGETS");
  const Atom incr = owner.atom("INCR");
  const auto before = count();
  XSetSelectionOwner(owner.d_, owner.clipboard_, owner.w_, CurrentTime);
  XFlush(owner.d_);
  ASSERT_TRUE(count_passes(before));
  // Until the join, only this thread uses the owner's connection. It answers two requests, the
  // target list and then the text, and closes in the middle of the second transfer.
  std::thread serve([&] {
    for (int answered = 0; answered < 2;) {
      auto ev = owner.next(SelectionRequest, 5000ms);
      if (!ev) return;
      const XSelectionRequestEvent& rq = ev->xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = rq.requestor;
      reply.selection = rq.selection;
      reply.target = rq.target;
      // Naming the requested property means the conversion succeeded; None here would be a
      // refusal.
      reply.property = rq.property;
      reply.time = rq.time;
      if (rq.target == targets) {
        // Xlib takes 32-bit property items as an array of long, even where long has 64 bits.
        const long list[] = {static_cast<long>(targets), static_cast<long>(utf8)};
        XChangeProperty(owner.d_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
      } else {
        // An INCR reply announces a transfer in chunks, with a lower bound on its size. No chunk
        // ever follows, so the reader is left waiting when the connection closes.
        const long size = 1'000'000;
        XChangeProperty(owner.d_, rq.requestor, rq.property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
      }
      // Sent after the property is written, because the reader fetches the property as soon as
      // this event arrives.
      XSendEvent(owner.d_, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(owner.d_);
      ++answered;
    }
    owner.vanish();
  });
  const auto start = Clock::now();
  auto got = clip_->get_text();
  const auto took = Clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  serve.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kHeldByOther);
  EXPECT_LT(took, 2500ms);
  // The next owner is read as usual.
  auto next = offer("UTF8_STRING", "after");
  EXPECT_EQ(clip_->get_text().value_or(""), "after");
}

TEST_F(ClipboardX11Test, TextThatIsNotUtf8IsRepairedByTheGivenConversion) {
  Conversions conversions;
  // Puts U+FFFD (EF BF BD) in place of each byte from 80 up, one by one. That is enough here, as
  // the input's only such byte is invalid anyway.
  conversions.valid_utf8 = [](std::string_view s) {
    std::string out;
    for (char c : s) out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    return out;
  };
  auto clip = open_system_clipboard(server_->display_name(), conversions);
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  auto owner = offer("UTF8_STRING", "a\xFF" "b");
  EXPECT_EQ(clip->get_text().value_or(""), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace kestrune::platform::clipboard
