/*
 * Drives an accepted session by racing three activities on one strand: a message loop, a periodic
 * policy tick and a wait for a kick. The first to finish gives the ServeEnd; the tick has no end
 * of its own. The message loop waits on the session's payloads, up to three queues and an idle
 * timer, and answers a decoded message itself or hands it to a callback in HostHandlers. All three
 * work on one ServeInputs, which serve_session() keeps in its coroutine frame until the race is
 * over.
 */
#include "app/host/serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "kestrune-core/service/send.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using wire::Message;

bool bye_due(ServeEnd end) { return end == ServeEnd::Kick; }

namespace {

// n must be at least 1, because n - 1 wraps round at zero; random_below(3) gives 0, 1 or 2. Each
// thread seeds its own generator once, so calls need no lock.
std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// One source's answer, tagged by its place.
template <int N, class T>
struct Got {
  // Empty means the source has closed: run() ends the session for the payloads and switches a
  // queue off. The number N keeps the two answers that carry Bytes apart as variant types.
  std::optional<T> value;
};
using PayloadGot = Got<0, Bytes>;
using OutboundGot = Got<1, wire::DataMsg>;
using RestreamGot = Got<2, wire::StreamReq>;
using BrowserGot = Got<3, Bytes>;
struct IdleOver {};
using SourceAnswer = std::variant<PayloadGot, OutboundGot, RestreamGot, BrowserGot, IdleOver>;

// GCC 12 mishandles temporaries inside a co_await expression: messages are
// named locals before they are sent.
// Sends and ignores a failure: the loop ends only by its own reasons.
Task<> send(core::connection::Session& s, Message msg) {
  auto r = co_await core::service::send_message(s, std::move(msg));
  (void)r;
}

// Use one object for one run(): the sources added there capture this and the queue optionals by
// address, so the loop must not move or go away while a wait is open.
class MessageLoop {
 public:
  // Clock and session are dereferenced here, so both pointers in ServeInputs must be set, though
  // they default to null.
  explicit MessageLoop(ServeInputs& in) : in_(in), clock_(*in.clock), session_(*in.session), h_(in.handlers) {}

  Task<ServeEnd> run() {
    last_ = clock_.now();
    add_sources();
    for (;;) {
      deadline_ = last_ + kIdleLimit;
      // Sending outbound data and handling browser items leave last_ alone, so time spent there
      // counts as silence. This test comes before next(), so past the deadline a payload already
      // waiting no longer counts.
      if (clock_.now() >= deadline_) co_return ServeEnd::Silence;
      auto next = co_await sel_.next();
      SourceAnswer answer = std::move(next.second);
      // A timer kept from an earlier wait may be out of date.
      if (std::holds_alternative<IdleOver>(answer)) {
        // If a wait began with a deadline of 16 s and a payload at 12 s moved it to 18 s, the kept
        // timer still fires at 16 s and must be passed over.
        if (clock_.now() >= deadline_) co_return ServeEnd::Silence;
        continue;
      }
      if (auto* p = std::get_if<PayloadGot>(&answer)) {
        if (!p->value) co_return ServeEnd::SessionClosed;
        // Any payload is a sign of life, even one that does not decode.
        last_ = clock_.now();
        const bool go_on = co_await handle_payload(std::move(*p->value));
        if (!go_on) co_return ServeEnd::ViewerBye;
        // A slow handler kept the viewer's payloads waiting: the idle time
        // counts from the end of the handling.
        last_ = std::max(last_, clock_.now());
      } else if (auto* o = std::get_if<OutboundGot>(&answer)) {
        if (!o->value) {
          // The source goes off together with its receiver: its callbacks dereference this
          // optional, so asking it again after the reset would be undefined.
          sel_.set_enabled(kOutbound, false);
          h_.outbound.reset();
          continue;
        }
        Message out{Message::Data{std::move(*o->value)}};
        co_await send(session_, std::move(out));
      } else if (auto* r = std::get_if<RestreamGot>(&answer)) {
        if (!r->value) {
          sel_.set_enabled(kRestream, false);
          h_.restream.reset();
          continue;
        }
        core::log::info(kServeLogTarget, kRestreamLog,
                        {{"display_idx", r->value->display_idx}, {"bitrate_kbps", r->value->bitrate_kbps}});
        co_await start_stream(std::move(*r->value));
        last_ = std::max(last_, clock_.now());
      } else if (auto* b = std::get_if<BrowserGot>(&answer)) {
        if (!b->value) {
          sel_.set_enabled(kBrowser, false);
          h_.browser.reset();
          continue;
        }
        handle_browser(*b->value);
      }
    }
  }

 private:
  // set_enabled() goes by these numbers, so they must match the order of the add() calls in
  // add_sources().
  enum SourceIndex : std::size_t { kPayloads, kOutbound, kRestream, kBrowser, kIdle };

  // Wraps a queue as a source whose answers carry the tag G. It captures the optional, not the
  // receiver inside, so an absent queue can be added too, as long as it stays disabled.
  template <class G, class R>
  core::runtime::Select<SourceAnswer>::Source queue_source(std::optional<R>& rx) {
    return {.poll = [&rx]() -> std::optional<SourceAnswer> {
              // An empty result only says that nothing is ready; the closing of the queue comes
              // through wait, as an empty value from receive().
              if (auto v = rx->try_receive()) return SourceAnswer{G{std::move(v)}};
              return std::nullopt;
            },
            .wait = [&rx]() -> Task<SourceAnswer> {
              auto v = co_await rx->receive();
              co_return SourceAnswer{G{std::move(v)}};
            }};
  }

  // The sources in their fixed places; each call of next() looks at them
  // in a fresh random order and keeps what a losing source already got.
  void add_sources() {
    sel_.add({.poll = [this]() -> std::optional<SourceAnswer> {
                if (auto v = session_.try_recv()) return SourceAnswer{PayloadGot{std::move(v)}};
                return std::nullopt;
              },
              .wait = [this]() -> Task<SourceAnswer> {
                auto v = co_await session_.recv();
                co_return SourceAnswer{PayloadGot{std::move(v)}};
              }});
    sel_.add(queue_source<OutboundGot>(h_.outbound));
    sel_.add(queue_source<RestreamGot>(h_.restream));
    sel_.add(queue_source<BrowserGot>(h_.browser));
    sel_.add({.poll = [this]() -> std::optional<SourceAnswer> {
                if (clock_.now() >= deadline_) return SourceAnswer{IdleOver{}};
                return std::nullopt;
              },
              .wait = [this]() -> Task<SourceAnswer> {
                co_await clock_.sleep_until(deadline_);
                co_return SourceAnswer{IdleOver{}};
              }});
    sel_.set_enabled(kOutbound, h_.outbound.has_value());
    sel_.set_enabled(kRestream, h_.restream.has_value());
    sel_.set_enabled(kBrowser, h_.browser.has_value());
  }

  Task<> start_stream(wire::StreamReq req) {
    // Without a peer address nothing happens: the target is not set and no stream is started.
    auto addr = co_await session_.peer_addr();
    if (!addr) co_return;
    // The target comes first because the next step moves req away.
    if (in_.stream.set_stream_target) in_.stream.set_stream_target(in_.sid, req);
    if (in_.stream.start_stream) co_await in_.stream.start_stream(std::move(req), std::move(addr));
  }

  void input(const wire::InputEvent& e) {
    if (in_.input) in_.input->handle(e);
  }

  // False when the viewer said Bye.
  Task<bool> handle_payload(Bytes payload) {
    // Camera frames skip the decoder: bytes 5, 9, 7 reach the handler as 9, 7. A lone tag byte is
    // too short and is decoded as a message.
    if (payload.size() >= 2 && payload[0] == kCameraFrameTag) {
      if (h_.camera) h_.camera(Bytes(payload.begin() + 1, payload.end()));
      co_return true;
    }
    auto decoded = Message::decode(payload);
    if (!decoded) co_return true;
    Message msg = std::move(decoded).value();
    if (auto* s = std::get_if<Message::StartStream>(&msg.value)) {
      core::log::info(kServeLogTarget, kStartStreamLog, {{"display_idx", s->req.display_idx}});
      co_await start_stream(std::move(s->req));
      // start_stream() returns no result, so Ok says that the request was handled, not that a
      // stream is running.
      Message ok{Message::Ok{}};
      co_await send(session_, std::move(ok));
    } else if (auto* i = std::get_if<Message::Input>(&msg.value)) {
      input(i->event);
    } else if (auto* d = std::get_if<Message::Data>(&msg.value)) {
      dispatch(std::move(d->msg));
    } else if (msg.is<Message::Ping>()) {
      Message pong{Message::Pong{}};
      co_await send(session_, std::move(pong));
    } else if (msg.is<Message::Bye>()) {
      co_return false;
    } else if (msg.is<Message::QueryStreamCaps>()) {
      if (h_.stream_caps) {
        Message caps{Message::StreamCaps{h_.stream_caps()}};
        co_await send(session_, std::move(caps));
      }
    } else if (msg.is<Message::QueryWindows>()) {
      if (h_.windows) {
        Message windows{Message::Windows{h_.windows()}};
        co_await send(session_, std::move(windows));
      }
    }
    co_return true;
  }

  // The browser's queue may only bring input and MediaNack. Anything else is dropped, Bye
  // included, so a browser item cannot end the session or start a stream.
  void handle_browser(const Bytes& item) {
    auto decoded = Message::decode(item);
    if (!decoded) return;
    Message msg = std::move(decoded).value();
    if (auto* i = std::get_if<Message::Input>(&msg.value)) {
      input(i->event);
    } else if (auto* d = std::get_if<Message::Data>(&msg.value)) {
      if (auto* nack = std::get_if<wire::MediaNack>(&d->msg); nack && h_.media_nack) h_.media_nack(std::move(nack->value));
    }
  }

  template <class F, class A>
  static void call(const F& f, A&& arg) {
    if (f) f(std::forward<A>(arg));
  }

  // Each message type has its own lambda and there is no catch-all, so a type added to the variant
  // does not compile until it is given a place here.
  void dispatch(wire::DataMsg msg) {
    // Moves the entire message, alternative included, so the lambdas that use it leave their
    // parameter unnamed: after the move it refers to a moved-from value.
    const auto whole = [&](const auto& f) { call(f, std::move(msg)); };
    std::visit(
        overloaded{
            [&](wire::Clipboard& m) { call(h_.clipboard, std::move(m.value)); },
            [&](wire::Chat& m) { call(h_.chat, std::move(m.value)); },
            [&](wire::FileBegin&) { whole(h_.file); },
            [&](wire::FileChunk&) { whole(h_.file); },
            [&](wire::FileEnd&) { whole(h_.file); },
            [&](wire::Audio&) { whole(h_.audio); },
            [&](wire::AudioEnd&) { whole(h_.audio); },
            [&](wire::CameraEnd&) { call(h_.camera, std::optional<Bytes>()); },
            [&](wire::Privacy& m) { call(h_.privacy, m.value); },
            [&](wire::ReverseRequest& m) { call(h_.reverse_request, std::move(m.value)); },
            [&](wire::MediaNack& m) { call(h_.media_nack, std::move(m.value)); },
            [&](wire::Avatar& m) { call(h_.avatar, std::move(m.value)); },
            [&](wire::PeerName& m) { call(h_.peer_name, std::move(m.value)); },
            [&](wire::PeerId& m) { call(h_.peer_id, std::move(m.value)); },
            [&](wire::FsList&) { whole(h_.fs); },
            [&](wire::FsGet&) { whole(h_.fs); },
            [&](wire::BoxList&) { whole(h_.fs); },
            [&](wire::BoxGet&) { whole(h_.fs); },
            [&](wire::FileResend&) { whole(h_.fs); },
            [&](wire::FileAck&) { whole(h_.fs); },
            [&](wire::Stats& m) {
              // Only text that starts with a brace is parsed; a leading blank is enough to have it
              // dropped.
              if (!h_.stats || m.value.empty() || m.value.front() != '{') return;
              auto stats = core::json::from_text<wire::ClientStats>(m.value);
              if (stats) h_.stats(std::move(stats).value());
            },
            [&](wire::ScreenshotReq&) { whole(h_.screenshot); },
            [&](wire::RtcOffer&) { whole(h_.rtc_offer); },
            [&](wire::AgentClaim& m) { call(h_.agent_claim, std::move(m)); },
            [&](wire::AnnotStroke&) { whole(h_.annot); },
            [&](wire::AnnotUndo&) { whole(h_.annot); },
            [&](wire::AnnotClear&) { whole(h_.annot); },
            [&](wire::AnnotFade&) { whole(h_.annot); },
            [&](wire::RestartHost&) {
              if (h_.restart) h_.restart();
            },
            [&](wire::Recording& m) { call(h_.recording, m.value); },
            [&](wire::TermOpen&) { whole(h_.term); },
            [&](wire::TermData&) { whole(h_.term); },
            [&](wire::TermAck&) { whole(h_.term); },
            [&](wire::TermResize&) { whole(h_.term); },
            [&](wire::TermClose&) { whole(h_.term); },
            [&](wire::ClipWatch&) { whole(h_.clip); },
            [&](wire::ClipOffer&) { whole(h_.clip); },
            [&](wire::ClipGet&) { whole(h_.clip); },
            [&](wire::ClipDone&) { whole(h_.clip); },
            [&](wire::DropFiles&) { whole(h_.clip); },
            [&](wire::DragOut&) { whole(h_.clip); },
            [&](wire::DragEnd&) { whole(h_.clip); },
            [&](wire::FwdOpen&) { whole(h_.forward); },
            [&](wire::FwdData&) { whole(h_.forward); },
            [&](wire::FwdAck&) { whole(h_.forward); },
            [&](wire::FwdClose&) { whole(h_.forward); },
            // Sent by hosts, not viewers (FileBin is never read from the wire).
            [&](wire::SessionPolicy&) {}, [&](wire::DisplayRotation&) {}, [&](wire::FsEntries&) {},
            [&](wire::CursorPos&) {}, [&](wire::CursorShape&) {}, [&](wire::CursorHidden&) {},
            [&](wire::Rumble&) {}, [&](wire::ScreenshotBegin&) {}, [&](wire::ScreenshotChunk&) {},
            [&](wire::HostRate&) {}, [&](wire::MicWanted&) {}, [&](wire::CameraWanted&) {},
            [&](wire::RtcAnswer&) {}, [&](wire::AgentClaimed&) {}, [&](wire::RestartAck&) {},
            [&](wire::DragOffer&) {}, [&](wire::FileBin&) {}},
        static_cast<wire::DataMsgVariant&>(msg));
  }

  ServeInputs& in_;
  core::runtime::Clock& clock_;
  core::connection::Session& session_;
  HostHandlers& h_;
  core::runtime::MonoTime last_{};
  core::runtime::MonoTime deadline_{};
  // The low bit is forced on, so the number is never zero: a draw of 0 becomes 1 and 6 becomes 7.
  core::runtime::Select<SourceAnswer> sel_{static_cast<std::uint32_t>(random_below(0xffffffffu)) | 1u};
};

// Loops until the race cancels it; the ServeEnd type only makes it fit beside the others. The
// first tick is due at once, so the policy does not wait for a period to pass.
Task<ServeEnd> policy_tick(ServeInputs& in) {
  auto& clock = *in.clock;
  auto next = clock.now();
  for (;;) {
    bool ticked = false;
    if (in.policy_changed) {
      auto sleeping = clock.sleep_until(next);
      auto changed = in.policy_changed->notified();
      auto r = co_await core::runtime::race(std::move(sleeping), std::move(changed));
      // Only the timer moves the beat. With ticks at 0, 2 and 4 s, a change at 3 s sends the
      // policy then, and the tick at 4 s still comes.
      ticked = r.index() == 0;
    } else {
      co_await clock.sleep_until(next);
      ticked = true;
    }
    // Late ticks are not skipped: each missed period is one tick at once.
    if (ticked) next += kPolicyPeriod;
    if (in.input) in.input->check_control();
    if (!in.registry) continue;
    // No policy for this sid means nothing to send. The result of try_send is dropped, as a later
    // tick sends the policy again.
    if (auto p = in.registry->policy(in.sid)) {
      (void)in.outbound.try_send(wire::DataMsg{wire::SessionPolicy{p->view_only, p->revision}});
    }
  }
}

Task<ServeEnd> kicked(ServeInputs& in) {
  auto got = co_await in.kick.receive();
  (void)got;  // sent or dropped: both end the session
  co_return ServeEnd::Kick;
}

// The || operators cancel the losers once one activity has finished. The loop lives in this frame,
// so it outlasts the race that uses it.
Task<ServeEnd> race_activities(ServeInputs& in) {
  using namespace asio::experimental::awaitable_operators;
  MessageLoop loop(in);
  // The winner's place in the variant changes with the order below, so the value is taken by
  // visiting and not by index.
  auto pick = [](auto&& v) { return std::visit([](ServeEnd e) { return e; }, v); };
  // The activity looked at first is drawn at random, so none starves the others.
  switch (random_below(3)) {
    case 0: {
      auto r = co_await (policy_tick(in) || loop.run() || kicked(in));
      co_return pick(r);
    }
    case 1: {
      auto r = co_await (loop.run() || kicked(in) || policy_tick(in));
      co_return pick(r);
    }
    default: {
      auto r = co_await (kicked(in) || policy_tick(in) || loop.run());
      co_return pick(r);
    }
  }
}

}  // namespace

asio::awaitable<ServeEnd> serve_session(ServeInputs in) {
  // The activities and every race inside them share one strand, whatever
  // executor the caller runs on.
  auto racing = race_activities(in);
  ServeEnd end = co_await core::runtime::on_own_strand(std::move(racing));
  co_return end;
}

}  // namespace kestrune::app::host
