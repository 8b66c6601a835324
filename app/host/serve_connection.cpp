/*
 * Takes an incoming connection from its first message to a yes or no, and serves the accepted
 * ones. serve_connection() gets a waiting place and builds a Connection, whose run() lets a link
 * decide first, then trust or a same-device preauthorization, then passwords behind the throttle,
 * and last the approval. The steps leave their findings in d_, trust_ and failed_kind_ for later
 * ones, so their order matters. A decision ends in accept(), which runs the whole session, or in
 * refuse(); a caller without a usable first message gets no answer.
 */
#include "app/host/serve_connection.hpp"

#include "app/host/accepted_session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "app/account/account.hpp"
#include "app/auth/approval.hpp"
#include "app/auth/await_approval.hpp"
#include "app/auth/membership.hpp"
#include "app/auth/same_device.hpp"
#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/host/audio_redirect.hpp"
#include "app/host/lan_discovery.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/session_end.hpp"
#include "app/host/session_event.hpp"
#include "app/session_links/approval.hpp"
#include "app/session_links/store.hpp"
#include "app/state/app_state.hpp"
#include "common/bytes.hpp"
#include "common/fatal.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/password.hpp"
#include "kestrune-core/service/send.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host {

namespace {

namespace asio = boost::asio;
namespace host_auth = core::service::auth;
using core::service::wire::SecretKind;
using wire::Message;
template <class T = void>
using Task = asio::awaitable<T>;

std::shared_ptr<state::AppState> app_state(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

Bytes bytes_of(std::string_view text) {
  const auto b = as_bytes(text);
  return Bytes(b.begin(), b.end());
}

// Tests the room left before adding, so the sum cannot overflow: if the maximum were 100, t = 95
// and d = 10 leave room for 5 and give 100.
core::runtime::MonoTime saturating_after(core::runtime::MonoTime t, std::chrono::seconds d) {
  const auto room = core::runtime::MonoTime::max() - t;
  if (room < d) return core::runtime::MonoTime::max();
  return t + d;
}

// What the road up to the decision settled.
struct Decision {
  bool accept = false;
  bool view_only = false;
  bool files_blocked = false;
  // Cleared only when the trust check finds the peer to be no Stranger; while true, a link, a
  // preauthorization, a secret or the approval must admit it.
  bool need_auth = true;
  bool preauthorized = false;
  bool by_link = false;
};

// Made for one run(). It keeps a reference to the ConnectionInputs, which must outlive it, and
// moves the session out of them.
class Connection {
 public:
  Connection(ConnectionInputs& in, AuthSlot slot, std::shared_ptr<state::AppState> st)
      : in_(in),
        app_(in.app),
        shared_session_(std::make_shared<core::connection::Session>(std::move(in.session))),
        session_(*shared_session_),
        slot_(std::move(slot)),
        st_(std::move(st)),
        clock_(in.deps.clock ? *in.deps.clock : core::runtime::system_clock()),
        membership_(in.deps.membership ? in.deps.membership : auth::device_membership()) {}

  Task<> run() {
    // Every payload is a first message, so a caller that has begun is past
    // this wait; one that sends nothing goes after the silence limit.
    const auto start = clock_.now();
    const auto deadline = std::min(saturating_after(start, host_auth::kFirstMessageTimeout),
                                   saturating_after(start, kSilentCallerLimit));
    auto waiting = host_auth::wait_first_message(session_, clock_, deadline);
    auto given_up = slot_.given_up().notified();
    auto waited = co_await core::runtime::race(std::move(waiting), std::move(given_up));
    // A newer session of the same caller took the place.
    if (waited.index() != 0 || !slot_.began()) co_return;
    host_auth::FirstWait first = std::move(std::get<0>(waited));
    // A peer that fails before the decision is never answered.
    if (first.timed_out || !first.message) co_return;
    host_auth::FirstMessage message = std::move(*first.message);
    const bool plain = std::holds_alternative<host_auth::first::Auth>(message);
    const bool pake = std::holds_alternative<host_auth::first::PakeStart>(message);
    // A PakeSkip brings no secret, so only trust, the same-device check or the approval can admit
    // it. Other kinds end here without an answer.
    if (!plain && !pake && !std::holds_alternative<host_auth::first::PakeSkip>(message)) co_return;
    if (plain) candidate_ = std::get<host_auth::first::Auth>(message).password;

    // check_trust() must come first: the next two steps read its need_auth, and set_rights() reads
    // the verdict and the preauthorization.
    co_await check_trust();
    if (d_.need_auth) ensure_one_time_password();
    if (d_.need_auth && in_.peer_key) check_same_device();
    set_rights();

    // A link admits before the throttle, whatever the trust said.
    std::optional<bool> by_link = co_await try_link(message);
    if (by_link) {
      d_.by_link = true;
      if (*by_link) { co_await accept(); co_return; }
      { co_await refuse(); co_return; }
    }

    // Peers admitted here never meet the throttle, so earlier wrong passwords cannot keep them
    // out.
    if (!d_.need_auth || d_.preauthorized) { co_await accept(); co_return; }
    if (auto left = auth::throttle_check(in_.peer)) {
      core::log::warn_outside(kHostLogTarget, kThrottledLog,
                      {{"peer", in_.peer},
                       {"secs", static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*left).count())}});
      { co_await refuse(); co_return; }
    }
    const std::string otp = st_->session_password->get();
    const std::string permanent = st_->settings->with([](const core::config::Config& c) { return c.connect_password; });
    // With no secret set at all, a match proves nothing and must not admit; the caller goes on to
    // the approval.
    const bool any_secret = !otp.empty() || !permanent.empty();

    if (plain) {
      bool ok = session_password::consume(app_, candidate_);
      // An unset permanent password is not compared, since an empty candidate would equal it.
      if (!permanent.empty() && !auth::permanent_password_off()) {
        // Held in its own variable so that the comparison runs even when the one-time password has
        // matched; written inside the || it would be skipped.
        const bool equal = passwords_equal(candidate_, permanent);
        ok = ok || equal;
      }
      if (ok && any_secret) { co_await accept(); co_return; }
      // An empty candidate tried nothing and is not counted. A wrong one counts against the peer
      // and overall, and the overall count can call for a refresh of the session password.
      if (!candidate_.empty()) {
        auth::throttle_record_failure(in_.peer);
        if (!permanent.empty()) note_permanent_password_failure(app_);
        if (auth::throttle_global_failure()) session_password::refresh(app_);
      }
      auto sent = co_await host_auth::send_need_password(session_);
      (void)sent;
      { co_await approval(otp, permanent); co_return; }
    }

    // try_link() has already run the exchange for a link, so only the other kinds are verified
    // here.
    if (auto* start = std::get_if<host_auth::first::PakeStart>(&message); start && start->kind != SecretKind::link) {
      const SecretKind kind = start->kind;
      host_auth::first::PakeStart copy = *start;
      const bool ok = co_await auth::verify_password(session_, app_, std::move(copy), permanent, clock_);
      if (ok && any_secret) { co_await accept(); co_return; }
      if (!ok) failed_kind_ = kind;
    }
    // Covers a failed link as well as a failed password. When note_wrong_password() says true the
    // peer is refused here and gets no further offer.
    if (failed_kind_ && auth::note_wrong_password(app_, in_.peer, *failed_kind_)) { co_await refuse(); co_return; }
    auto kinds = auth::secret_kinds_offered(permanent);
    auto sent = co_await host_auth::send_need_secret(session_, std::move(kinds));
    (void)sent;
    { co_await approval(otp, permanent); co_return; }
  }

 private:
  // trust_ starts as Stranger, so without unattended access, on a guest account or without a peer
  // key nothing is looked up and the peer has to authenticate.
  Task<> check_trust() {
    const bool setting = st_->settings->with([](const core::config::Config& c) { return c.unattended_access; });
    const bool guest = in_.deps.is_guest ? in_.deps.is_guest(app_) : account::state(app_).is_guest();
    const bool unattended = setting && !guest;
    if (unattended && in_.peer_key) {
      if (in_.deps.check_peer) {
        trust_ = co_await in_.deps.check_peer(app_, *in_.peer_key);
      } else {
        trust_ = co_await account::trust::check_peer(app_, *in_.peer_key);
      }
    }
    if (unattended) {
      core::log::info(kHostLogTarget, kUnattendedLog, {{"peer", in_.peer}, {"trust", account::trust::debug_form(trust_)}});
    }
    d_.need_auth = std::holds_alternative<account::trust::Stranger>(trust_);
  }

  // Keeps a password that is already there, so that callers waiting together share it. The copy in
  // made lets the event go out after with() has returned.
  void ensure_one_time_password() {
    std::optional<std::string> made;
    st_->session_password->with([&](std::string& otp) {
      if (!otp.empty()) return;
      otp = core::service::generate_password();
      made = otp;
    });
    if (made) shell::emit_all(app_, session_password::kSessionPasswordEvent, core::json::Value(*made));
  }

  void check_same_device() {
    if (!st_->session_registry) return;
    const auto answer = same_device_preauthorized(*in_.peer_key, *st_->session_registry, *membership_, clock_);
    if (answer == Preauthorization::No) return;
    d_.preauthorized = true;
    preauth_view_only_ = answer == Preauthorization::ViewOnly;
    core::log::info(kHostLogTarget, kPreauthorizedLog, {{"peer", in_.peer}, {"view_only", preauth_view_only_}});
  }

  // A member's rights win over a preauthorization, and all others start with full rights. A member
  // with view_only false and full false may control but has files blocked. A link or the approval
  // can still replace view_only later.
  void set_rights() {
    if (const auto* member = std::get_if<account::trust::Member>(&trust_)) {
      d_.view_only = member->view_only;
      d_.files_blocked = !member->full;
    } else if (d_.preauthorized) {
      d_.view_only = preauth_view_only_;
      d_.files_blocked = false;
    } else {
      d_.view_only = false;
      d_.files_blocked = false;
    }
  }

  // None: no link admitted the peer. Else accept (true) or refuse (false).
  Task<std::optional<bool>> try_link(const host_auth::FirstMessage& message) {
    std::optional<session_links::SecretClaim> grant;
    if (const auto* start = std::get_if<host_auth::first::PakeStart>(&message); start && start->kind == SecretKind::link) {
      auto claim = session_links::claim_by_id(app_, start->link);
      host_auth::first::PakeStart copy = *start;
      if (!claim) {
        // The same exchange a wrong secret gets; it cannot succeed.
        auto outcome = co_await host_auth::accept_peer(session_, std::move(copy), std::nullopt, clock_);
        (void)outcome;
        failed_kind_ = SecretKind::link;
        co_return std::nullopt;
      }
      // From here on each way out settles the claim: finish(false) after a failed exchange,
      // finish(true) on admission, or disarm() when the approval takes over.
      session_links::LinkClaimGuard held(app_, claim->id);
      std::optional<Bytes> secret = bytes_of(claim->digest);
      const auto outcome = co_await host_auth::accept_peer(session_, std::move(copy), std::move(secret), clock_);
      if (outcome != host_auth::PakeOutcome::Verified) {
        held.finish(false);
        failed_kind_ = SecretKind::link;
        co_return std::nullopt;
      }
      if (!claim->ask) {
        held.finish(true);
        // set_rights() may have made the peer view-only by its trust; a link that asks nobody
        // lifts that, while files_blocked stays.
        d_.view_only = false;
        co_return true;
      }
      // The approval's own guard takes the claim over before any wait.
      held.disarm();
      grant = session_links::SecretClaim{claim->id, claim->ask};
    } else if (const auto* plain = std::get_if<host_auth::first::Auth>(&message)) {
      // The plain password is first tried as a link's secret. If it is none, run() goes on to test
      // it as a password, and no failure is marked.
      grant = session_links::claim_by_secret(app_, plain->password);
      if (!grant) co_return std::nullopt;
      if (!grant->ask) {
        session_links::finish(app_, grant->id, true);
        d_.view_only = false;
        co_return true;
      }
    } else {
      co_return std::nullopt;
    }
    auto answer = co_await session_links::await_link_approval(app_, session_, in_.peer, grant->id, clock_);
    // From here the answer is final: a missing or negative one refuses, and does not return none,
    // which would let the caller go on to the passwords.
    if (!answer || !answer->allow) co_return false;
    d_.view_only = answer->view_only;
    co_return true;
  }

  Task<> approval(const std::string& otp, const std::string& permanent) {
    std::vector<std::string> candidates{otp, permanent};
    const auto outcome = co_await auth::await_approval(in_.peer, std::move(candidates), otp, session_, app_, clock_);
    d_.view_only = outcome.view_only;
    if (outcome.allowed) { co_await accept(); co_return; }
    { co_await refuse(); co_return; }
  }

  Task<> refuse() {
    Message denied{Message::Denied{}};
    auto sent = co_await core::service::send_message(session_, std::move(denied));
    (void)sent;
    core::log::info(kHostLogTarget, kRejectedLog, {{"peer", in_.peer}});
    emit_session_event(app_emitter(app_), SessionEvent{"rejected", in_.peer, in_.sid, ""});
    candidate_.clear();
    // Only after Denied went out.
    slot_.release();
    co_await session_.release();
  }

  Task<> accept();

  ConnectionInputs& in_;
  const shell::AppHandle& app_;
  // Shared with the media forwarders, which may still be ending when the serve loop has.
  std::shared_ptr<core::connection::Session> shared_session_;
  // Refers into shared_session_, so it must be declared after it: members are built in order of
  // declaration.
  core::connection::Session& session_;
  AuthSlot slot_;
  std::shared_ptr<state::AppState> st_;
  core::runtime::Clock& clock_;
  std::shared_ptr<auth::DeviceMembership> membership_;
  std::string candidate_;
  account::trust::TrustVerdict trust_ = account::trust::Stranger{};
  bool preauth_view_only_ = false;
  std::optional<SecretKind> failed_kind_;
  Decision d_;
  std::optional<MembershipRecord> membership_record_;
};

// The session's place among its device's authorised sessions; one per task.
void own_membership(std::optional<MembershipRecord>& slot, MembershipRecord record) {
  if (slot) fatal(kMembershipOwnedFatal);
  slot = std::move(record);
}

Task<> Connection::accept() {
  auth::throttle_clear(in_.peer);
  // Peers that trust admitted need no record, a link admits only this session and not its device,
  // and without a key there is no device to record.
  if (d_.need_auth && !d_.by_link && in_.peer_key) {
    if (d_.preauthorized) {
      // Only a secret or an approval given in this session makes a record; a preauthorized peer
      // joins instead.
      membership_->join(*in_.peer_key, in_.sid, d_.view_only);
    } else {
      membership_->record(*in_.peer_key, in_.sid, d_.view_only);
    }
    own_membership(membership_record_, MembershipRecord{*in_.peer_key, in_.sid, membership_});
  }
  // The place goes back before Ok, since serve_accepted() below lasts for the whole session and
  // would hold it.
  slot_.release();
  session_.release_admission();
  Message ok{Message::Ok{}};
  auto sent = co_await core::service::send_message(session_, std::move(ok));
  (void)sent;
  core::log::info(kHostLogTarget, kConnectedLog, {{"peer", in_.peer}});
  const EventEmitter emit = app_emitter(app_);
  emit_session_event(emit, SessionEvent{"connected", in_.peer, in_.sid, ""});
  AcceptedSession accepted;
  // A plain pointer to the inputs: it stays valid because serve_accepted() is awaited here to its
  // end.
  accepted.in = &in_;
  accepted.session = shared_session_;
  accepted.st = st_;
  accepted.clock = &clock_;
  accepted.view_only = d_.view_only;
  accepted.files_blocked = d_.files_blocked;
  // A moved-from optional still counts as filled; the exchange leaves it empty, so the record has
  // one owner.
  accepted.membership = std::exchange(membership_record_, std::nullopt);
  accepted.emit = emit;
  co_await serve_accepted(std::move(accepted));
}

}  // namespace

std::atomic<std::uint32_t>& auth_waiting() {
  static std::atomic<std::uint32_t> waiting{0};
  return waiting;
}

std::optional<AuthSlot> AuthSlot::acquire(const Caller& caller) {
  auto place = waiting_places().admit(caller);
  if (!place) return std::nullopt;
  return AuthSlot(place->ticket, std::move(place->given_up));
}

bool AuthSlot::began() { return held_ && waiting_places().began(ticket_); }

// May be called again: the exchange lets only the first call give the place back.
void AuthSlot::release() {
  if (!std::exchange(held_, false)) return;
  waiting_places().leave(ticket_);
}

asio::awaitable<std::optional<DeviceKey>> peer_key_of(core::connection::Session& session) {
  auto key = co_await session.peer_key();
  co_return key;
}

// The inputs stay in this frame, as Connection refers to them. caller_of() has to read the session
// before Connection moves it out. A caller without a place gets no answer.
asio::awaitable<void> serve_connection(ConnectionInputs in) {
  auto slot = AuthSlot::acquire(caller_of(in.session));
  if (!slot) {
    core::log::warn_outside(kHostLogTarget, kTooManyWaitingLog, {{"peer", in.peer}});
    co_return;
  }
  auto st = app_state(in.app);
  if (!st) co_return;
  Connection connection(in, std::move(*slot), std::move(st));
  co_await connection.run();
}

void install_connection_hooks(const shell::AppHandle& app) {
  const auto st = app_state(app);
  if (!st || !st->host_hooks) return;
  st->host_hooks->with([](HostHooks& hooks) {
    // The lambda captures nothing, so the coroutine depends only on its own parameters and not on
    // the lambda object. Empty ConnectionDeps choose the system clock, the device membership and
    // the account's trust check.
    hooks.serve_connection = [](shell::AppHandle a, std::shared_ptr<state::AppState>,
                                IncomingConnection c) -> core::runtime::Task<> {
      ConnectionInputs in{a, std::move(c.peer), std::move(c.session), c.sid, c.peer_key, ConnectionDeps{}, c.relay_ip};
      co_await serve_connection(std::move(in));
    };
    hooks.clear_device_membership = [] { auth::clear_device_memberships(); };
    hooks.recover_audio_redirect = [] { audio_redirect::recover(); };
    hooks.start_discovery = start_lan_discovery;
  });
}

}  // namespace kestrune::app::host
