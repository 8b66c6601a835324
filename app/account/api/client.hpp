#pragma once
// The one HTTPS client of the account layer: verified TLS 1.2 or later,
// kept-alive connections reused per origin, every exchange bounded in time
// and size. No redirect is followed and no proxy is used, so a bearer token
// never leaves the origin it was meant for. Beast and OpenSSL stay in the .cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/api/websocket.hpp"
#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::runtime {
class Clock;
}

namespace kestrune::app::account::api {

inline constexpr std::string_view kUserAgent = "Kestrune/0.1.72";
inline constexpr std::string_view kAccountCaFileEnv = "KESTRUNE_ACCOUNT_CA_FILE";
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kExchangeLimit{20};
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kPlainHttpRefused = "plain http:// is allowed only to this computer; use https://";
inline constexpr std::string_view kInvalidUrlText = "not a valid URL";

struct ClientOptions {
  // Resolving, the TCP connect and the TLS handshake.
  std::chrono::nanoseconds connect_limit = kConnectLimit;
  // Everything from the connect to the last byte of the body.
  std::chrono::nanoseconds exchange_limit = kExchangeLimit;
  // Extra trusted certificates (PEM); empty for the system's store only.
  std::string ca_file;
  core::runtime::Clock* clock = nullptr;  // the system clock when null
};

// An absolute URL split for a request.
struct Url {
  bool tls = true;
  std::string host;  // a name, or an IP literal without brackets
  std::uint16_t port = 443;
  bool explicit_port = false;
  std::string target;  // path and query, at least "/"
};

// scheme http or https, a host, an optional port 1 to 65535, an optional
// path and query; no user info and no fragment.
std::optional<Url> parse_url(std::string_view text);
// "not a valid URL: <url>", any user info of the url left out of the text
// (it may hold a password).
std::string invalid_url_text(std::string_view url);
// A server base that paths can be appended to: a valid URL without query,
// fragment or user info.
bool is_server_base(std::string_view base);
// A loopback IP literal or "localhost".
bool is_local_host(std::string_view host);

struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
};

struct Response {
  unsigned status = 0;
  std::string body;  // the bytes as they came
};

class Client {
 public:
  // Fails with a text naming the CA file when it cannot be read or holds no certificate.
  static Result<std::shared_ptr<Client>, std::string> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange; a failure is the transport's text.
  core::runtime::Task<Result<Response, std::string>> send(Request request);

  // The upgrade on a fresh connection of its own, within the exchange limit
  // (the connect part within the connect limit); the socket on a 101 with a
  // right accept value.
  core::runtime::Task<Result<std::unique_ptr<WebSocket>, UpgradeFailure>> open_websocket(UpgradeRequest request);

  // Idle connections kept for reuse (tests).
  std::size_t idle_connections() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Made on first use, once: concurrent first users wait for the one creation;
// a failed creation is kept and answered to every later caller.
class ClientSlot {
 public:
  explicit ClientSlot(core::fs::EnvLookup env = core::fs::process_env, ClientOptions base = {});
  Result<std::shared_ptr<Client>, std::string> get();

 private:
  std::mutex mu_;  // guards the creation and its outcome
  bool made_ = false;
  core::fs::EnvLookup env_;
  ClientOptions base_;
  Result<std::shared_ptr<Client>, std::string> outcome_{kestrune::err(std::string())};
};

// The process's slot (its CA file read from the environment at first use).
ClientSlot& process_client_slot();

}  // namespace kestrune::app::account::api
