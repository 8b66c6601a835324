#pragma once
// One end of the NAT lab: a node that registers with the relay and then
// either accepts one session and answers one message (host) or connects to
// the host's relay id, sends one message and waits for the answer (viewer).
// The viewer reports whether the session's path is direct or relayed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/socket_address.hpp"

namespace kestrune::tools::nat_lab {

inline constexpr std::string_view kUsage =
    "usage: kestrune-nat-peer --role host|viewer --bind ADDRESS:PORT --relay ADDRESS:PORT\n"
    "                         [--id-file FILE] [--target RELAY_ID] [--message TEXT]\n"
    "                         [--mode auto|relay-only|p2p-only] [--timeout-s N] [--seed N]";

// The one result line of each role; the lab script reads them.
inline constexpr std::string_view kRegisteredLine = "registered id ";
inline constexpr std::string_view kPathLine = "path ";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelayed = "relayed";
inline constexpr std::string_view kPeerField = " peer ";
inline constexpr std::string_view kAnswerPrefix = "answer to ";

inline constexpr std::chrono::seconds kDefaultTimeout{20};
inline constexpr std::string_view kTimeoutText = "gave up after {} s";

// Exit codes besides 0.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTimeout = 3;

enum class Role { Host, Viewer };

struct PeerOptions {
  Role role = Role::Host;
  core::connection::SocketAddress bind;
  core::connection::SocketAddress relay;
  std::optional<std::filesystem::path> id_file;  // host: where it publishes its relay id
  std::optional<std::uint32_t> target;           // viewer: the host's relay id
  std::string message = "hello through the lab";
  core::connection::NetworkMode mode = core::connection::NetworkMode::Auto;
  std::chrono::seconds timeout = kDefaultTimeout;
  // Seeds the node's key pair; 0 draws a fresh one.
  std::uint8_t seed = 0;
};

Result<PeerOptions, std::string> parse_peer_options(const std::vector<std::string>& args);

// Runs one role to its end within the options' timeout. Result lines go to
// `out`, failures (one clear line each) to `errors`. Answers the exit code.
int run_peer(const PeerOptions& options, std::ostream& out, std::ostream& errors);

// kTimeoutText for this limit.
std::string timeout_text(std::chrono::seconds limit);

// Writes the id beside the file, then renames it over, so a reader never
// sees half a number.
Result<void, std::string> publish_relay_id(const std::filesystem::path& file, std::uint32_t id);

}  // namespace kestrune::tools::nat_lab
