/*
 * Runs one end of a two-node exchange as coroutines and turns how it ended into an exit code.
 * run_peer binds a node, spawns run_bounded, which picks run_host or run_viewer and holds it to
 * the time limit, and then blocks on a future for the Outcome; an empty optional means the limit
 * passed. Both roles register with the relay before anything else and write result lines to the
 * caller's stream, while their failures travel back as text and are printed in run_peer. The
 * viewer checks the reply with the same answer_to that the host builds it with.
 */
#include "tools/nat_lab/nat_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/random.hpp"

namespace kestrune::tools::nat_lab {

namespace asio = boost::asio;
namespace crypto = core::crypto;
using core::connection::Node;
using core::connection::NodeIdentity;
using core::connection::Session;
using core::connection::SocketAddress;

namespace {

constexpr std::string_view kProgram = "kestrune-nat-peer: ";
constexpr std::string_view kNoSessionText = "no session arrived";
constexpr std::string_view kNoMessageText = "the session closed before a message arrived";
constexpr std::string_view kNoAnswerText = "the session closed before the answer arrived";
constexpr std::string_view kWrongAnswerText = "the answer does not match the message sent";
constexpr std::string_view kSessionGoneText = "the session's entry is gone";
constexpr std::string_view kIdFileText = "cannot publish the relay id in ";

// What one role ended with: the exit code and, on failure, its one line.
struct Outcome {
  // Zero is success, so a default Outcome{} ends a role well; run_peer prints failure only for
  // another code.
  int code = 0;
  std::string failure;
};

Outcome failed(std::string text) { return Outcome{kExitFailed, std::move(text)}; }

// Accepts only a text that is all decimal digits: from_chars skips no spaces and takes no sign for
// an unsigned type, and p must reach the end, so "12x" stops at the x and is refused. A number
// beyond 64 bits fails through ec, and one above max, such as 256 with a max of 255, through the
// last test.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t v = 0;
  const auto* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc{} || p != end || v > max) return std::nullopt;
  return v;
}

// Lays the identity out as the secret key in the first 32 bytes and its public key from byte 32
// on. A nonzero seed is repeated through the whole secret, so seed 3 gives 32 bytes of 3 and the
// same key pair on each run.
NodeIdentity make_identity(std::uint8_t seed) {
  crypto::X25519Key secret{};
  if (seed == 0) {
    platform::os_random().fill(secret);
  } else {
    secret.fill(seed);
  }
  const auto pub = crypto::x25519_public(secret);
  NodeIdentity id{};
  std::copy(secret.begin(), secret.end(), id.begin());
  std::copy(pub.begin(), pub.end(), id.begin() + 32);
  // Clears the local copy only; id still carries the secret to Node::bind.
  crypto::wipe(secret);
  return id;
}

// The path as the node's own session entry says it now.
struct PathView {
  bool relayed = true;
  std::optional<SocketAddress> peer;
};

// Nullopt when the session has no path to give, which both roles report as a failure.
std::optional<PathView> path_of(const Session& session) {
  const auto path = session.path();
  if (!path) return std::nullopt;
  return PathView{.relayed = path->relayed, .peer = path->peer_addr};
}

std::string path_line(bool relayed, const std::optional<SocketAddress>& peer) {
  std::string line(kPathLine);
  line += relayed ? kPathRelayed : kPathDirect;
  line += kPeerField;
  line += peer ? peer->to_string() : std::string("?");
  return line;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What the host sends back for `message`.
// How long the host stays once its answer is queued.
constexpr auto kAnswerLinger = std::chrono::milliseconds(500);

// The message is copied byte for byte after the prefix, so "hi" becomes "answer to hi".
Bytes answer_to(ByteView message) {
  std::string text(kAnswerPrefix);
  text.append(message.begin(), message.end());
  return to_bytes(text);
}

// node and options are taken by value so that the coroutine's frame owns them across its
// suspensions. out is only referenced and must outlive the run.
asio::awaitable<Outcome> run_host(std::shared_ptr<Node> node, PeerOptions options, std::ostream& out) {
  auto registered = co_await node->register_with_relay();
  if (!registered) co_return failed(core::connection::connect_error_text(registered.error()));
  node->start_heartbeat();
  // The file is written before the line is printed, so whoever reads that line can already find
  // the file.
  if (options.id_file) {
    if (auto published = publish_relay_id(*options.id_file, registered.value()); !published) {
      co_return failed(published.error());
    }
  }
  // endl flushes, so a reader at the other end of a pipe sees the id while the host still waits
  // for a session.
  out << kRegisteredLine << registered.value() << std::endl;

  auto incoming = co_await node->next_incoming();
  if (!incoming) co_return failed(std::string(kNoSessionText));
  Session session = std::move(*incoming);
  auto message = co_await session.recv();
  if (!message) co_return failed(std::string(kNoMessageText));

  if (auto sent = co_await session.send_message(answer_to(*message)); !sent) {
    co_return failed(core::connection::connect_error_text(sent.error()));
  }
  const auto path = path_of(session);
  if (!path) co_return failed(std::string(kSessionGoneText));
  out << path_line(path->relayed, path->peer) << std::endl;
  // The answer was only queued: it leaves once this task yields. Ending now
  // could take it down with the node, and the viewer waits for it.
  co_await core::runtime::system_clock().sleep_for(kAnswerLinger);
  co_return Outcome{};
}

// Connects, sends one message and takes the first one received as the answer. It needs no linger
// like the host's, because its last step on the session is a receive.
asio::awaitable<Outcome> run_viewer(std::shared_ptr<Node> node, PeerOptions options, std::ostream& out) {
  auto registered = co_await node->register_with_relay();
  if (!registered) co_return failed(core::connection::connect_error_text(registered.error()));
  node->start_heartbeat();
  out << kRegisteredLine << registered.value() << std::endl;

  // The dereference relies on parse_peer_options having refused a viewer without --target; a
  // caller that fills PeerOptions itself must set it.
  auto connected = co_await node->connect(*options.target, std::nullopt, false);
  if (!connected) co_return failed(core::connection::connect_error_text(connected.error()));
  // Refers into connected, which has to stay alive for the rest of the exchange.
  Session& session = connected.value().session;

  if (auto sent = co_await session.send_message(to_bytes(options.message)); !sent) {
    co_return failed(core::connection::connect_error_text(sent.error()));
  }
  auto answer = co_await session.recv();
  if (!answer) co_return failed(std::string(kNoAnswerText));
  if (*answer != answer_to(to_bytes(options.message))) co_return failed(std::string(kWrongAnswerText));

  // The entry, not the connect's verdict: a late punch may have confirmed
  // the path since.
  const auto path = path_of(session);
  if (!path) co_return failed(std::string(kSessionGoneText));
  out << path_line(path->relayed, path->peer) << std::endl;
  co_return Outcome{};
}

asio::awaitable<std::optional<Outcome>> run_bounded(std::shared_ptr<Node> node, PeerOptions options,
                                                    std::ostream& out) {
  // Calling a role only creates its coroutine. Nothing in it runs until it is awaited, so
  // registration counts against the limit too.
  auto role = options.role == Role::Host ? run_host(node, options, out) : run_viewer(node, options, out);
  co_return co_await core::runtime::with_timeout(core::runtime::system_clock(), options.timeout, std::move(role));
}

}  // namespace

// Puts the number where kTimeoutText has "{}", so 20 seconds gives "gave up after 20 s". The
// placeholder must stay in that text: without it find returns npos and replace throws.
std::string timeout_text(std::chrono::seconds limit) {
  std::string text(kTimeoutText);
  text.replace(text.find("{}"), 2, std::to_string(limit.count()));
  return text;
}

// Reads pairs of flag and value and stops at the first bad one. Rules that involve several flags
// wait until after the loop, so the order of flags is free; a repeated flag overwrites its earlier
// value.
Result<PeerOptions, std::string> parse_peer_options(const std::vector<std::string>& args) {
  PeerOptions o;
  bool have_role = false, have_bind = false, have_relay = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Checked before the name is looked at, so an unknown word in last place is also reported as
    // lacking a value.
    if (i + 1 >= args.size()) return err("`" + a + "` needs a value");
    const std::string& v = args[++i];
    if (a == "--role") {
      if (v == "host") {
        o.role = Role::Host;
      } else if (v == "viewer") {
        o.role = Role::Viewer;
      } else {
        return err("--role is host or viewer, not `" + v + "`");
      }
      have_role = true;
    } else if (a == "--bind" || a == "--relay") {
      auto addr = SocketAddress::parse(v);
      if (!addr) return err(a + " needs ADDRESS:PORT, not `" + v + "`");
      (a == "--bind" ? o.bind : o.relay) = *addr;
      (a == "--bind" ? have_bind : have_relay) = true;
    } else if (a == "--id-file") {
      o.id_file = v;
    } else if (a == "--target") {
      // The bound keeps the cast below lossless: 4294967295 passes and 4294967296 is refused.
      auto id = parse_number(v, UINT32_MAX);
      if (!id) return err("--target needs a relay id, not `" + v + "`");
      o.target = static_cast<std::uint32_t>(*id);
    } else if (a == "--message") {
      o.message = v;
    } else if (a == "--mode") {
      using core::connection::NetworkMode;
      if (v == "auto") {
        o.mode = NetworkMode::Auto;
      } else if (v == "relay-only") {
        o.mode = NetworkMode::RelayOnly;
      } else if (v == "p2p-only") {
        o.mode = NetworkMode::P2pOnly;
      } else {
        return err("--mode is auto, relay-only or p2p-only, not `" + v + "`");
      }
    } else if (a == "--timeout-s") {
      auto s = parse_number(v, 3600);
      if (!s || *s == 0) return err("--timeout-s needs 1 to 3600 seconds, not `" + v + "`");
      o.timeout = std::chrono::seconds(*s);
    } else if (a == "--seed") {
      auto s = parse_number(v, 255);
      if (!s) return err("--seed needs 0 to 255, not `" + v + "`");
      o.seed = static_cast<std::uint8_t>(*s);
    } else {
      return err("unexpected argument `" + a + "`");
    }
  }
  // The fields of PeerOptions hold defaults, role being Host, so only these flags tell a missing
  // option from a given one.
  if (!have_role) return err(std::string("--role is required"));
  if (!have_bind) return err(std::string("--bind is required"));
  if (!have_relay) return err(std::string("--relay is required"));
  if (o.role == Role::Viewer && !o.target) return err(std::string("the viewer needs --target"));
  if (o.role == Role::Host && o.target) return err(std::string("--target is for the viewer"));
  if (o.message.empty()) return err(std::string("--message must not be empty"));
  return o;
}

Result<void, std::string> publish_relay_id(const std::filesystem::path& file, std::uint32_t id) {
  auto temp = file;
  // For "id" this is a name like "id.1234.tmp" in the same directory, which keeps the rename on
  // one filesystem. The process id keeps two processes from writing the same temporary.
  temp += "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream f(temp, std::ios::trunc);
    f << id << "\n";
    // Pushes the buffered text out so that a failed write, like a failed open, shows in the test
    // below.
    f.flush();
    if (!f) return err(std::string(kIdFileText) + file.string());
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    // ec is reused and its new value ignored, since the failed rename is what gets reported.
    std::filesystem::remove(temp, ec);
    return err(std::string(kIdFileText) + file.string());
  }
  return {};
}

int run_peer(const PeerOptions& options, std::ostream& out, std::ostream& errors) {
  // Each call has its own runtime, so several peers can run in one process.
  core::runtime::Runtime rt(2, 1);
  auto bound = Node::bind("kestrune-nat-peer", {}, options.bind, options.relay, make_identity(options.seed),
                          options.mode, core::connection::NodeContext{.runtime = &rt});
  if (!bound) {
    errors << kProgram << "cannot bind " << options.bind.to_string() << ": " << bound.error().message() << std::endl;
    return kExitFailed;
  }
  auto node = std::move(bound).value();
  // A strand of its own, as every task of the runtime has.
  auto fut = asio::co_spawn(asio::make_strand(core::runtime::executor(rt)), run_bounded(node, options, out),
                            asio::use_future);
  std::optional<Outcome> outcome;
  try {
    // Rethrows what escaped the coroutine; the catch makes it an ordinary failure, so the shutdown
    // below still happens.
    outcome = fut.get();
  } catch (const std::exception& e) {
    outcome = failed(e.what());
  }
  node.reset();  // the node goes before its runtime
  rt.shutdown();
  // Empty only after a timeout, since the catch fills outcome for an exception.
  if (!outcome) {
    errors << kProgram << timeout_text(options.timeout) << std::endl;
    return kExitTimeout;
  }
  if (outcome->code != 0) errors << kProgram << outcome->failure << std::endl;
  return outcome->code;
}

}  // namespace kestrune::tools::nat_lab
