#pragma once
// A stand-in for the account server on one loopback TCP port, for tests and
// the demo: HTTPS JSON under /v1 and the /v1/link WebSocket, with a
// certificate authority of its own made at start, the state two devices of
// one account need to find each other, key proofs checked as the server
// checks them, relay grants that a relay stand-in accepts, scripted faults,
// and a log of everything it received. It listens on loopback only and never
// opens a connection of its own.
//
// Every member is safe to call from any thread except the stand-in's own.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/udp.hpp"
#include "tools/account_standin/records.hpp"
#include "tools/account_standin/script.hpp"

namespace kestrune::tools::account_standin {

inline constexpr std::string_view kNotLoopbackText = "the account stand-in listens on loopback only";
inline constexpr std::string_view kCaFileName = "ca.pem";
// In the state folder.
inline constexpr std::string_view kCaKeptFileName = "ca-kept.pem";
inline constexpr std::string_view kServerSecretFileName = "server-secret";
inline constexpr std::string_view kStateFileName = "state.json";

struct Options {
  // Port 0 picks a free port (see base_url()).
  platform::IpEndpoint listen{platform::IpAddress::loopback_v4(), 0};
  // The folder of ca.pem, made 0700 when missing. Required unless state_dir is set.
  std::filesystem::path pki_dir;
  // When set (made 0700 when missing), a stand-in that stops and starts again
  // over it is the same server: its CA (ca.pem stays valid), its server key,
  // its accounts, sessions, devices and guest machines. pki_dir defaults to it.
  std::filesystem::path state_dir;
  // Serve plain http from the start (the base URL then begins "http://").
  bool plain_http = false;
  // The server's X25519 secret; a fresh one is made when unset.
  std::optional<core::crypto::X25519Key> server_secret;
  // When set, the secret is written there (0600) as 64 hex digits and a newline.
  std::filesystem::path write_server_secret;
  // When set, every request and link frame goes there as a JSON line, with
  // its passwords, tokens, keys and codes hidden.
  std::filesystem::path log_file;
  platform::Clock* clock = nullptr;          // the system clock when null
  platform::RandomSource* random = nullptr;  // the system's random source when null
  Script script;
};

class Server;
class Hub;

class AccountStandin {
 public:
  static Result<std::unique_ptr<AccountStandin>, std::string> create(Options options);
  ~AccountStandin();
  AccountStandin(const AccountStandin&) = delete;
  AccountStandin& operator=(const AccountStandin&) = delete;

  // The thread "kestrune-account"; start is a no-op while it runs.
  void start();
  void stop();
  bool running() const;

  // "https://127.0.0.1:PORT" ("https://[::1]:PORT"; "http://" for plain http).
  std::string base_url() const;
  platform::IpEndpoint endpoint() const;
  std::uint16_t port() const { return endpoint().port; }
  std::filesystem::path ca_path() const;
  // The "server_key" of its challenges and grants: 64 lower-case hex digits.
  std::string server_key_hex() const;

  void set_script(Script script);
  void update_script(const std::function<void(Script&)>& change);
  Script script() const;
  // False when the email is taken.
  bool add_account(const ScriptAccount& account);
  std::optional<std::string> user_id(std::string_view email) const;
  // Ends a session token or a guest key; false when unknown.
  bool revoke(std::string_view credential);

  // Frames to every open account link of a user or a guest machine; the
  // number of links each went to.
  std::size_t push_text(const LinkOwner& to, std::string text);
  std::size_t push_binary(const LinkOwner& to, std::string bytes);
  std::size_t push_close(const LinkOwner& to, std::uint16_t code = 1000, std::string reason = {});
  std::size_t open_links(const LinkOwner& of) const;

  // Tunnel sockets (/v1/tunnel). A visitor port on 127.0.0.1 for the tunnel
  // with this 16-byte identifier: each connection accepted there becomes a
  // stream of the newest tunnel socket. None when it cannot listen.
  std::optional<std::uint16_t> open_visitor_port(const std::array<std::uint8_t, 16>& tunnel_id);
  // Every tunnel's id (a UUID text), oldest first.
  std::vector<std::string> tunnel_ids() const;
  // A raw binary message, or a close frame, to every open tunnel socket; their number.
  std::size_t push_tunnel_binary(std::string bytes);
  std::size_t push_tunnel_close(std::uint16_t code = 1000, std::string reason = {});
  std::size_t open_tunnels() const;
  // Closes every kept-alive connection that waits for its next request.
  std::size_t close_idle_connections();

  // The logs keep the newest 100,000 records of each kind.
  std::vector<RequestRecord> requests() const;
  std::vector<FrameRecord> frames() const;
  void clear_log();
  Counters counters() const;
  // The first logged request (or frame) that matches, waiting for it until
  // `timeout`; none then.
  std::optional<RequestRecord> wait_request(const std::function<bool(const RequestRecord&)>& match,
                                            std::chrono::milliseconds timeout) const;
  std::optional<FrameRecord> wait_frame(const std::function<bool(const FrameRecord&)>& match,
                                        std::chrono::milliseconds timeout) const;
  // Re-checks `done` after every request, frame and link change until it
  // holds or `timeout` passes.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  AccountStandin(std::unique_ptr<Hub> hub, std::unique_ptr<Server> server, std::string base_url,
                 std::filesystem::path ca_path);
  std::size_t push(const LinkOwner& to, int kind, std::string data, std::uint16_t code);

  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Server> server_;
  std::string base_url_;
  std::filesystem::path ca_path_;
};

// The secret as the program's --server-secret file holds it: 64 hex digits,
// surrounding white space allowed.
Result<core::crypto::X25519Key, std::string> read_server_secret(const std::filesystem::path& file);

}  // namespace kestrune::tools::account_standin
