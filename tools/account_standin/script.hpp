#pragma once
// What the account stand-in does beyond its plain answers: its accounts, its
// TLS mode, its proof rule, the relay grant it hands out, and the faults it
// injects. Set whole at start or at any time later; every counted fault
// counts down from the moment its script is set.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::tools::account_standin {

// How a fresh connection is served: TLS with one of the certificates, plain
// http, or a TCP accept that never finishes the TLS handshake.
enum class TlsMode : std::uint8_t { Normal, WrongName, Expired, OtherCa, Plain, Stall };

// A method and a path that a scripted answer or fault applies to. Method "*"
// is any method; a path ending in "*" is a prefix, "*" alone any path. The
// path is compared without its query.
struct RequestMatch {
  std::string method = "*";
  std::string path = "*";
  bool matches(std::string_view method, std::string_view path) const;
};

// A status with a body of one kind, ready to send.
struct ScriptedBody {
  std::string content_type;  // empty for no body
  std::string bytes;
};

struct ScriptedAnswer {
  RequestMatch match;
  std::uint32_t times = 0;  // requests answered so; 0: every one
  unsigned status = 200;
  ScriptedBody body;
};

enum class DeliveryMode : std::uint8_t {
  Delay,            // wait before the status line, then answer
  CutHeaders,       // the headers, then the connection closes
  CutBody,          // the headers and half of the body, then it closes
  Close,            // closes without an answer
  ConnectionClose,  // the answer says "Connection: close", then it closes
  Chunked,          // the answer's body goes chunked
};

struct DeliveryFault {
  RequestMatch match;
  std::uint32_t times = 0;  // 0: every matching request
  DeliveryMode mode = DeliveryMode::Close;
  std::chrono::milliseconds delay{0};
};

enum class LinkFaultMode : std::uint8_t {
  // Before the upgrade, on the raw connection:
  NoAnswer,   // the request is read and never answered
  Status,     // a status other than 101
  BadAccept,  // 101 with a Sec-WebSocket-Accept that does not fit the key
  NoAccept,   // 101 without Sec-WebSocket-Accept
  // After the upgrade:
  NoWelcome,            // served, but no welcome frame
  Silence,              // no welcome, and nothing read or written again
  SilenceAfterWelcome,  // the welcome, then nothing read or written again
  Close,                // a close frame instead of the welcome
  Drop,                 // the TCP connection dropped at once
};

struct LinkFault {
  std::uint32_t times = 0;  // 0: every upgrade
  LinkFaultMode mode = LinkFaultMode::NoAnswer;
  unsigned status = 500;
};

struct ScriptAccount {
  std::string email;
  std::string password;
  std::optional<std::string> name;
  bool has_password = true;           // the "password" flag of the user record
  std::optional<std::string> code;    // a login code: sign-in takes two steps
  bool sso_required = false;          // sign-in by password is refused
};

struct TrustAnswer {
  unsigned status = 200;
  ScriptedBody body;
};

// An alert of an account: "created_at" is the stand-in's start minus
// `age_s`; `device` "self" is the account's first registered device.
struct ScriptAlert {
  std::string email;
  std::int64_t id = 0;
  std::string kind;
  std::string device;
  std::int64_t age_s = 0;
  std::string detail;  // a JSON object text; empty for {}
};

// A frame pushed to every link `after` its welcome.
struct LinkPush {
  std::chrono::milliseconds after{0};
  std::string json;  // a JSON object text
};

// A connected app of an account.
struct ScriptAgent {
  std::string email;
  std::string id;
  std::string client_name;
  std::vector<std::string> scopes;
  std::string last_used;  // RFC 3339; empty: never used
};

// A device of an account, listed by GET /v1/devices as if it had registered
// itself; `online` unset follows its links (it has none).
struct ScriptDevice {
  std::string email;
  std::string name;
  std::string platform = "linux";
  std::optional<bool> online;
  std::optional<std::string> relay_id;
  std::optional<std::string> app_version;
  bool allow_agent = false;
  bool allow_shell = false;
  std::optional<bool> can_wake;
  std::optional<bool> alert_offline;
  std::optional<bool> alert_disk;
  std::optional<std::string> inventory;  // a JSON object, checked when read
  std::optional<std::string> inventory_at;
};

// An organisation that signs in through its identity provider.
struct SsoOrg {
  std::string domain;  // lower case, the part of an e-mail after "@"
  std::string name;
  bool required = false;
};
// How the stand-in's identity provider answers: its sign-in form, at once,
// with an error, without a code, or first with a wrong state.
enum class SsoIdpMode : std::uint8_t { Form, Auto, Error, NoCode, StaleStateFirst };

struct Script {
  TlsMode tls = TlsMode::Normal;
  // A key proof that is absent or invalid is refused with 403.
  bool require_proof = false;
  // Organisation and script paths answer what they were sent.
  bool pass_through_echo = false;
  std::vector<ScriptAccount> accounts;
  // Wrong login codes allowed per sign-in; the next one is answered 429.
  std::uint32_t mfa_attempts = 3;
  std::chrono::milliseconds mfa_ttl{300'000};
  // The relay grant: "address" (empty unless set), "key" (random per device
  // unless set), and "server_key" written as a number instead of its text.
  std::string relay_address;
  std::optional<std::string> relay_key;
  bool relay_server_key_number = false;
  // A registration that asks for these permissions gets them answered false.
  bool refuse_allow_agent = false;
  bool refuse_allow_shell = false;
  // "online" of a device by its public key (64 lower-case hex digits),
  // whatever its link does.
  std::map<std::string, bool> device_online;
  // The "devices" of GET /v1/orgs/devices (a JSON array) in place of the
  // ones the organisations' groups give.
  std::optional<std::string> org_devices;
  // The TXT record that proves a domain of an organisation, by domain ("*": any value).
  std::map<std::string, std::string> dns_txt;
  // The answer of GET /v1/trust/{key} by key (64 lower-case hex digits).
  std::map<std::string, TrustAnswer> trust;
  // Claim tokens of guest machines with the email of the account that issued
  // each; POST /v1/guest/claims takes one once.
  std::map<std::string, std::string> guest_claims;
  // Values every account's data store starts with (at version 1), by key, as
  // JSON texts; and how many of the next PUTs of a key answer 409.
  std::map<std::string, std::string> data;
  std::map<std::string, std::uint32_t> data_conflicts;
  std::vector<ScriptedAnswer> answers;
  std::vector<DeliveryFault> faults;
  std::vector<LinkFault> link_faults;
  std::vector<ScriptAlert> alerts;
  std::vector<LinkPush> link_pushes;
  // GET /v1/tunnel is answered 404 while false.
  bool public_tunnels = true;
  // A tunnel socket reads and writes nothing after its upgrade: no pongs, no frames.
  bool tunnel_silent = false;
  // Raw binary messages every tunnel socket gets right after its upgrade, in
  // order: `tunnel-frame HEX` lines and the named ones (`tunnel-oversize-frame
  // ID`, `tunnel-data-beyond-window ID`, `tunnel-open-unknown ID`,
  // `tunnel-opens COUNT TUNNEL`).
  std::vector<std::string> tunnel_frames;
  // GET /v1/tunnels: "available" as this says; without its "tunnels" member
  // while `tunnels_list` is false. POST /v1/tunnels answers without its
  // "tunnel" member (the tunnel is made all the same) while `tunnel_answer` is false.
  bool tunnels_available = true;
  bool tunnels_list = true;
  bool tunnel_answer = true;
  std::vector<ScriptAgent> agents;
  std::vector<ScriptDevice> devices;
  // (email, one activity entry as JSON text), oldest first.
  std::vector<std::pair<std::string, std::string>> agent_activity;
  std::vector<SsoOrg> sso_orgs;
  SsoIdpMode sso_idp = SsoIdpMode::Form;
  std::string sso_error;  // the "error" of SsoIdpMode::Error
  std::optional<std::string> sso_error_description;
};

std::string_view tls_mode_name(TlsMode mode);
std::optional<TlsMode> parse_tls_mode(std::string_view text);

// One setting per line, "key value..."; '#' starts a comment. Keys:
//   tls normal|wrong-name|expired|other-ca|plain|stall | require-proof BOOL
//   account EMAIL PASSWORD [name=TEXT] [has-password=BOOL] [code=TEXT] [sso=BOOL]
//   mfa-attempts N | mfa-ttl-ms N
//   relay-address [TEXT] | relay-key TEXT | relay-server-key-number BOOL
//   refuse-allow-agent BOOL | refuse-allow-shell BOOL | device-online HEX64 BOOL
//   org-devices JSON-ARRAY | dns-txt DOMAIN VALUE|* | trust HEX64 STATUS [BODY] | guest-claim TOKEN EMAIL
//   data KEY JSON | data-conflict KEY TIMES
//   answer METHOD PATH TIMES STATUS [BODY]
//   alert EMAIL ID KIND DEVICE AGE_S [DETAIL-JSON] | link-push AFTER_MS JSON
//   public-tunnels BOOL | tunnel-silent BOOL | tunnel-frame HEX
//   tunnels-available BOOL | tunnels-list BOOL | tunnel-answer BOOL
//   pass-through-echo
//   sso-org DOMAIN NAME [required] | sso-idp auto|form|no-code|stale-state-first|error ERR [DESC]
//   agent EMAIL ID CLIENT-NAME [scopes=a,b] [last-used=RFC3339] | agent-activity EMAIL JSON
//   device EMAIL NAME [platform=TEXT] [online=BOOL] [relay_id=TEXT] [app_version=TEXT]
//          [allow_agent=BOOL] [allow_shell=BOOL]
//   fault METHOD PATH TIMES delay MS|cut-headers|cut-body|close|connection-close|chunked
//   link-fault TIMES no-answer|status CODE|bad-accept|no-accept|no-welcome|silence|
//                    silence-after-welcome|close|drop
// BODY is json TEXT | text TEXT | html [TEXT] | empty | hex HEX | size N; no
// BODY is an empty body. TIMES 0 is every one. A value of the account and
// device lines may be written in double quotes ("Ada Lovelace"). Lines apply on top of
// `base`. The error names the line.
Result<Script, std::string> parse_script(std::string_view text, Script base = {});

// An account from the words of its line, each taken as it is: EMAIL,
// PASSWORD, then KEY=VALUE options (the program's --account passes its
// arguments so, blanks and quotes included).
Result<ScriptAccount, std::string> account_from_words(const std::vector<std::string>& words);

// A body as the script writes it ("json {...}", "size 9437184", ...).
Result<ScriptedBody, std::string> parse_body(std::string_view text);

}  // namespace kestrune::tools::account_standin
