#pragma once
// The served mode's HTTP server on 127.0.0.1: the embedded page files, the
// list of windows opened natively, their role scripts, and the bridge's
// WebSocket, all behind the per-run token and the Host and Origin checks.
// It runs on the process runtime; every page message hops to the shell's
// main loop, in the order the messages arrived. Beast and Asio stay inside
// server.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/served/served_shell.hpp"
#include "app/shell/asset_table.hpp"
#include "app/shell/bridge.hpp"
#include "common/result.hpp"

namespace kestrune::app::served {

inline constexpr std::string_view kServedTarget = "kestrune_app::served";
inline constexpr std::string_view kListenLine = "serve-ui ";

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;
  const shell::AssetTable* assets = nullptr;
  std::string csp;
  // Benchmarks only: a socket sends every message back as it came, on its
  // own strand, with no hop to the main loop (the yardstick of the bridge).
  bool echo = false;
};

class Server {
 public:
  // Listens on 127.0.0.1 and hands the bridge its served pages. `shell` and
  // `bridge` outlive the server.
  static Result<std::unique_ptr<Server>, std::string> start(ServerOptions options, ServedShell& shell,
                                                            shell::Bridge& bridge);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  std::string url() const;
  // How many pages are attached under `label` now.
  std::size_t attached(std::string_view label) const;
  // Closes the listener and every connection and waits (bounded) for them.
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::app::served
