#pragma once
// What the account stand-in answers, without a socket: one request in, one
// answer out, over the state a real account server keeps (accounts and
// sessions, devices, key proof challenges, relay grants, guest machines,
// session links, the open account links). Not thread-safe; AccountStandin
// serialises it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "tools/account_standin/org_server.hpp"
#include "tools/account_standin/records.hpp"
#include "tools/account_standin/script.hpp"

namespace kestrune::tools::account_standin {

// Texts of the answers that callers and tests compare against.
inline constexpr std::string_view kNotFoundText = "Not found.";
inline constexpr std::string_view kMethodNotAllowedText = "Method not allowed.";
inline constexpr std::string_view kBodyTooLargeText = "The request body is larger than 1 MiB.";
inline constexpr std::string_view kNotJsonObjectText = "The request body must be a JSON object.";
inline constexpr std::string_view kBadRequestText = "The request could not be read.";
inline constexpr std::string_view kNoCredentialText = "Authentication credentials were not provided.";
inline constexpr std::string_view kBadCredentialText = "The credential is not valid or has been revoked.";
inline constexpr std::string_view kEmailTakenText = "An account with this email already exists.";
inline constexpr std::string_view kWrongPasswordText = "The email or the password is not correct.";
inline constexpr std::string_view kMfaRequiredText = "Enter the login code to finish signing in.";
inline constexpr std::string_view kSsoRequiredText = "This account signs in with single sign-on.";
inline constexpr std::string_view kMfaCodeText = "The login code is not correct.";
inline constexpr std::string_view kMfaExpiredText = "This sign-in has expired. Sign in again.";
inline constexpr std::string_view kMfaTooManyText = "Too many wrong login codes. Sign in again.";
inline constexpr std::string_view kProofRequiredText = "A valid key proof is required.";
inline constexpr std::string_view kNoDeviceText = "Register this device first.";
inline constexpr std::string_view kUnknownDeviceText = "Device not found.";
inline constexpr std::string_view kUnknownLinkText = "Link not found.";
inline constexpr std::string_view kNotUpgradeText = "This path takes a WebSocket upgrade.";
inline constexpr std::string_view kPublicKeyText = "\"public_key\" must be 64 hexadecimal digits.";
inline constexpr std::string_view kUnknownClaimText = "Claim token not found.";
inline constexpr std::string_view kSpentClaimText = "This claim token has already been used.";
inline constexpr std::string_view kDataChangedText = "The value changed on another device.";
inline constexpr std::string_view kPasswordCheckText = "The password is not correct.";
inline constexpr std::string_view kCurrentPasswordText = "The current password is not correct.";
inline constexpr std::string_view kShortPasswordText = "The new password needs at least 10 characters.";
inline constexpr std::size_t kShortestNewPassword = 10;
inline constexpr std::string_view kScriptedStatusText = "The account stand-in answered as its script says.";
inline constexpr std::string_view kScriptNameText = "Give the script a name.";
inline constexpr std::string_view kScriptEmptyText = "The script is empty.";
inline constexpr std::string_view kUnknownScriptText = "Unknown script.";
inline constexpr std::string_view kUnknownRunText = "Unknown run.";
inline constexpr std::string_view kNoRunDevicesText = "Select at least one device.";
inline constexpr std::string_view kForeignRunDeviceText = "A selected device is not a device of this account.";
inline constexpr std::string_view kRunOfflineText = "The device is offline.";
inline constexpr std::string_view kRunCommandsOffText =
    "Commands are off on this device. Turn on \"Allow AI agents to run commands\" on it, on the AI agent page of Kestrune.";
inline constexpr std::string_view kRunNoAnswerText = "The device did not answer.";
// A run's device gets this long beyond the run's time limit to send its result.
inline constexpr std::chrono::seconds kRunAnswerGrace{10};

// The "error" codes of the sign-in answers.
inline constexpr std::string_view kMfaRequiredCode = "mfa_required";
inline constexpr std::string_view kSsoRequiredCode = "sso_required";
inline constexpr std::string_view kSsoCodeText = "The sign-in code is not valid.";
// The identity provider's own sign-in page.
inline constexpr std::string_view kSsoProviderPath = "/sso/idp";
inline constexpr std::string_view kMfaCodeCode = "mfa_code";
inline constexpr std::string_view kMfaExpiredCode = "mfa_expired";

// The key proof contexts, by request.
inline constexpr std::string_view kDeviceContext = "device";
inline constexpr std::string_view kRelayKeyContext = "relay-key";
inline constexpr std::string_view kRelayGuestContext = "relay-guest";

// A challenge serves one proof within this time.
inline constexpr std::chrono::seconds kChallengeLifetime{300};
// The longest session link; a longer "expires_in" is answered as this.
inline constexpr std::chrono::seconds kMaxLinkLifetime{604800};

inline constexpr std::string_view kJsonContentType = "application/json";

struct Answer {
  unsigned status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::string location;  // a Location header when not empty
  ProofVerdict proof = ProofVerdict::None;
  bool scripted = false;  // from the script's answers
  // Text frames to every open link of an owner, sent once the answer is decided.
  std::vector<std::pair<LinkOwner, std::string>> frames;
  // Text frames to the open links of one device, by its id.
  std::vector<std::pair<std::string, std::string>> device_frames;
};

// One visitor connection carried through a tunnel's visitor port, as its log keeps it.
struct TunnelVisit {
  std::string request_head;   // the visitor's first bytes, up to the end of the head at most
  std::string response_head;  // the target's first bytes; empty when it never answered
  std::int64_t ms = 0;        // until the target's first bytes (or the end)
  std::string from;           // the visitor's address
};

// The outcome of a link upgrade request before the upgrade.
struct LinkAdmission {
  std::optional<Answer> refusal;  // the answer instead of an upgrade
  LinkOwner owner;
  std::string device_id;  // the caller's device, empty when none
};

class AccountCore {
 public:
  AccountCore(platform::Clock& clock, platform::RandomSource& random, const core::crypto::X25519Key& server_secret,
              std::string base_url, Script script);

  // Answers one request that is not a link upgrade. The record's method,
  // target, headers and body are read.
  Answer handle(const RequestRecord& request);

  // The link upgrade's credential check (and a scripted answer for it).
  LinkAdmission admit_link(const RequestRecord& request);
  // The welcome frame of a link that has just opened (after link_opened).
  std::string welcome(const LinkOwner& owner, const std::string& device_id) const;
  void link_opened(const LinkOwner& owner, const std::string& device_id);
  void link_closed(const LinkOwner& owner, const std::string& device_id);

  // The delivery fault for this request, counted, when the script has one.
  std::optional<DeliveryFault> take_fault(std::string_view method, std::string_view path);
  std::optional<LinkFault> take_link_fault();
  TlsMode tls_mode() const { return script_.tls; }

  void set_script(Script script);
  const Script& script() const { return script_; }
  void set_base_url(std::string base_url) {
    base_url_ = std::move(base_url);
    orgs_.set_base_url(base_url_);
  }
  // False when the email is taken.
  bool add_account(const ScriptAccount& account);
  // The user id of an account, when it exists.
  std::optional<std::string> user_id(std::string_view email) const;
  // Ends a session token or a guest key (false when unknown).
  bool revoke(std::string_view credential);
  // A device's tunnel socket opened or closed: its tunnels are online while one is open.
  void tunnel_socket_changed(const std::string& device_id, bool open);
  // Every tunnel's id, oldest first.
  std::vector<std::string> tunnel_ids() const;
  // Adds a visit to the tunnel's log (newest first, the latest 100); a tunnel that is gone keeps none.
  void record_visit(std::string_view tunnel_id, const TunnelVisit& visit);
  // A text frame from a device's link: the result of a script run's command
  // finishes that device's result. Other frames are left alone.
  void take_link_text(const std::string& device_id, std::string_view text);

  // Devices of a user as GET /v1/devices shows them to another caller.
  std::vector<core::json::Value> devices(std::string_view user_id) const;

  // What a restart keeps: the accounts, their sessions, the registered
  // devices and the guest machines (login codes in flight, challenges and
  // session links are not kept). Holds passwords and tokens.
  core::json::Value saved_state() const;
  // The saved state in place of what there is; the script's accounts that it
  // does not name are added after it. The error names what does not fit.
  Result<void, std::string> restore_state(const core::json::Value& state);

  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

  const core::crypto::X25519Key& server_public() const { return server_public_; }
  std::string server_public_hex() const;
  std::string random_text(std::size_t bytes);

 private:
  struct User {
    std::string id;
    ScriptAccount account;
  };
  struct Session {
    std::string user_id;
    std::string device_id;  // the device registered with this token
  };
  struct MfaPending {
    std::string user_id;
    platform::MonoTime created{};
    std::uint32_t wrong = 0;
  };
  struct Device {
    std::string id;
    std::string user_id;
    std::string public_key;  // 64 lower-case hex digits
    core::json::Value record;  // as registered, without "current" and "online"
    std::string relay_key;     // the random grant key kept for it
    int links = 0;
  };
  struct Guest {
    std::string key;  // the guest key, the "key" of its grant
    std::string public_key;
    core::json::Value record;  // without "online"
    int links = 0;
  };
  struct Link {
    LinkOwner owner;
    std::uint64_t expires_in = 0;
    platform::MonoTime created{};
  };
  struct SsoFlow {
    std::string email;
    std::string redirect;
    std::string challenge;
  };
  struct SsoCode {
    std::string email;
    std::string challenge;
    platform::MonoTime created{};
  };
  std::map<std::string, SsoFlow> sso_flows_;  // by state
  std::map<std::string, SsoCode> sso_codes_;
  struct Caller {
    std::string user_id;
    std::string token;
    std::string guest_key;
  };
  enum class Accept : std::uint8_t { Session, Guest, Either };

  Answer route(const RequestRecord& r, std::string_view path);
  std::optional<Answer> scripted_answer(std::string_view method, std::string_view path);
  // Who sent the request, or the 401 answer.
  std::variant<Caller, Answer> authenticate(const RequestRecord& r, Accept accept) const;

  Answer signup(const core::json::Value& body);
  Answer login(const core::json::Value& body);
  Answer login_mfa(const core::json::Value& body);
  Answer sign_in_answer(const User& user);
  // The identity provider: the organisation lookup, the start page, the
  // provider's own sign-in page and form, and the code's redemption.
  Answer sso_discover(const core::json::Value& body);
  Answer sso_start(std::string_view query);
  Answer sso_provider_page(std::string_view query);
  Answer sso_provider_submit(std::string_view form);
  Answer sso_token(const core::json::Value& body);
  // The callback address the provider sends the browser to for a flow.
  std::string sso_callback(const std::string& state, bool stale);
  Answer patch_me(const Caller& c, const core::json::Value& body);
  Answer put_current_device(const Caller& c, const core::json::Value& body);
  Answer list_devices(const Caller& c);
  Answer list_alerts(const Caller& c, std::string_view query);
  Answer patch_device(const Caller& c, std::string_view id, const core::json::Value& body);
  Answer delete_device(const Caller& c, std::string_view id);
  Answer wake_device(const Caller& c, std::string_view id);
  Answer presence(const Caller& c, const core::json::Value& body);
  static bool is_pass_through(std::string_view path);
  Answer pass_through_echo(const RequestRecord& r);
  Answer list_agents(const Caller& c);
  Answer agent_activity(const Caller& c);
  Answer revoke_agent(const Caller& c, std::string_view id);
  std::string rfc3339(std::chrono::system_clock::time_point t) const;
  bool device_online(const Device& d) const;
  Answer challenge();
  Answer relay_key(const Caller& c, const core::json::Value& body);
  Answer relay_guest(const core::json::Value& body);
  Answer put_guest(const Caller& c, const core::json::Value& body);
  Answer claim_guest(const Caller& c, const core::json::Value& body);
  Answer trust(const Caller& c, std::string_view key);
  Answer create_link(const Caller& c, const core::json::Value& body);
  Answer get_link(std::string_view id);
  Answer delete_link(const Caller& c, std::string_view id);
  Answer link_used(const Caller& c, std::string_view id);
  Answer data_all(const Caller& c);
  Answer data_get(const Caller& c, std::string_view key);
  Answer data_put(const Caller& c, std::string_view key, const core::json::Value& body);
  Answer password_check(const Caller& c, const core::json::Value& body);
  // The account's public tunnels: each belongs to the device that made it.
  Answer list_tunnels(const Caller& c);
  Answer create_tunnel(const Caller& c, const core::json::Value& body);
  Answer patch_tunnel(const Caller& c, std::string_view id, const core::json::Value& body);
  Answer delete_tunnel(const Caller& c, std::string_view id);
  Answer tunnel_log(const Caller& c, std::string_view id);
  Answer change_password(const Caller& c, const core::json::Value& body);
  // The account's saved scripts and the runs of scripts on its devices.
  Answer list_scripts(const Caller& c);
  Answer create_script(const Caller& c, const core::json::Value& body);
  Answer get_script(const Caller& c, std::string_view id);
  Answer patch_script(const Caller& c, std::string_view id, const core::json::Value& body);
  Answer delete_script(const Caller& c, std::string_view id);
  Answer list_runs(const Caller& c);
  Answer start_run(const Caller& c, const core::json::Value& body);
  Answer get_run(const Caller& c, std::string_view id);

  ProofVerdict check_proof(const core::json::Value* proof, std::string_view context,
                           const core::crypto::X25519Key& device_public);
  Answer grant(const std::string& key) const;
  core::json::Value device_view(const Device& d, bool current) const;
  core::json::Value guest_view(const Guest& g) const;
  const User* user_by_email(std::string_view email) const;
  const User* user_by_id(std::string_view id) const;
  std::string new_uuid();
  bool link_alive(const Link& link) const;

  platform::Clock& clock_;
  platform::RandomSource& random_;
  core::crypto::X25519Key server_secret_;
  core::crypto::X25519Key server_public_;
  std::string base_url_;
  Script script_;
  // How often each scripted answer and fault has been used since the script was set.
  std::vector<std::uint32_t> answers_used_;
  std::vector<std::uint32_t> faults_used_;
  std::vector<std::uint32_t> link_faults_used_;
  Counters counters_;

  std::vector<User> users_;
  std::map<std::string, Session> sessions_;  // by token
  std::map<std::string, MfaPending> mfa_;    // by mfa_token
  std::map<std::string, platform::MonoTime> challenges_;
  std::vector<Device> devices_;
  // Adds the script's devices that are not there yet (after its accounts).
  void seed_devices();
  // The wall time the alerts' ages count back from.
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::vector<Guest> guests_;  // newest grant last
  std::set<std::pair<std::string, std::string>> revoked_agents_;  // (email, id), until the next script
  std::map<std::string, Link> links_;
  struct Tunnel {
    std::string id;
    std::string user_id;
    std::string device_id;  // the device of the session that made it
    core::json::Value name;  // string or null
    std::string label;
    core::json::Value host_header;  // string or null
    bool enabled = true;
    std::string created_at;
    std::deque<core::json::Value> visits;  // newest first
    std::string last_used_at;              // the latest visit's time; empty before one
  };
  std::vector<Tunnel> tunnels_;
  std::map<std::string, int> tunnel_sockets_;  // open sockets by device id
  core::json::Value tunnel_view(const Tunnel& t, const std::string& caller_device) const;
  struct SavedScript {
    std::string id;
    std::string user_id;
    std::string name;
    std::string body;
    std::string created_at;
    std::string updated_at;
  };
  struct RunResult {
    std::string device_id;
    std::string device_name;
    std::string platform;
    std::string state;  // running, done, failed, offline or refused
    std::optional<std::int64_t> exit_code;
    bool timed_out = false;
    std::string error;
    std::string stdout_text;
    std::string stderr_text;
    std::string command_id;  // of the command frame sent to the device
    platform::MonoTime deadline{};
    std::string finished_at;
  };
  struct ScriptRun {
    std::string id;
    std::string user_id;
    std::string name;
    std::string body;
    std::int64_t timeout_seconds = 60;
    std::string created_at;
    std::vector<RunResult> results;
  };
  std::vector<SavedScript> scripts_;
  std::vector<ScriptRun> runs_;  // newest first
  // Running results whose device let the time pass become failed.
  void expire_runs();
  core::json::Value run_view(const ScriptRun& run) const;
  std::set<std::string> spent_claims_;
  struct DataValue {
    core::json::Value value;
    std::int64_t version = 0;
  };
  // The data store of each user, seeded from the script on first use.
  std::map<std::string, std::map<std::string, DataValue>> data_;
  std::map<std::string, DataValue>& data_of(const std::string& user_id);
  std::map<std::string, std::uint32_t> data_conflicts_left_;  // a claim token serves once, whatever the script says later
  // The organisations, over the accounts and devices above.
  OrgServer orgs_{clock_, random_};
  OrgWorld org_world() const;
};

}  // namespace kestrune::tools::account_standin
