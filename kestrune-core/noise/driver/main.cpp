// A line-oriented driver over the v6 handshake steps, so another Noise
// implementation can run either side against ours through stdin/stdout.
//
//   kestrune-noise-driver initiator secret=HEX salt=HEX [pinned=HEX] [session=N irelay=N rrelay=N]
//   kestrune-noise-driver responder secret=HEX salt=HEX clear=HEX pattern=N [session=N ...]
//
// Initiator: prints "first <pattern> <hex>", reads "answer <hex>".
// Responder: reads "first <hex>", prints "answer <hex>".
// Then both print "result <peer key> <handshake hash> <split 1> <split 2>"
// (or "error <kind>" and exit 1), print "sealed <hex>" (a text sealed with
// the own sending key, nonce 0), read "sealed <hex>" and print "opened <hex>".

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "common/bytes.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"

namespace noise = kestrune::core::noise;
namespace crypto = kestrune::core::crypto;
using kestrune::Bytes;
using kestrune::ByteView;

namespace {

// Exit code 2 marks a bad command line or bad input, while a failed handshake ends with 1. Being
// noreturn lets the value-returning functions below end in a call to it.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "noise driver: " << why << "\n";
  std::exit(2);
}

// An option of exactly N bytes: fixed<32> takes 64 hex digits. A missing name, bad hex or another
// length ends the program through usage().
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::map<std::string, std::string>& args,
                                  const std::string& name) {
  auto it = args.find(name);
  if (it == args.end()) usage("missing " + name);
  Bytes b;
  if (!kestrune::from_hex(it->second, b) || b.size() != N) usage("bad " + name);
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// An absent option counts as 0, which matches the defaults of PrologueContext, so a direct
// connection needs none of the three ids.
std::uint64_t number(const std::map<std::string, std::string>& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end()) return 0;
  try {
    return std::stoull(it->second);
  } catch (...) {
    usage("bad " + name);
  }
}

Bytes read_tagged(const std::string& tag) {
  std::string line;
  if (!std::getline(std::cin, line)) usage("input ended before " + tag);
  const std::string prefix = tag + " ";
  // rfind with start position 0 can match only at the very beginning of the line, so this is a
  // prefix test.
  if (line.rfind(prefix, 0) != 0) usage("expected " + tag);
  Bytes b;
  if (!kestrune::from_hex(line.substr(prefix.size()), b)) usage("bad hex after " + tag);
  return b;
}

// Both sides print their sealed line before they read the peer's, so neither waits for the other.
// std::endl flushes each line, which matters when the peer sits at the other end of a pipe.
int report(const kestrune::Result<noise::V6HandshakeResult, noise::NoiseError>& r, bool initiator) {
  if (!r.ok()) {
    std::cout << "error " << static_cast<int>(r.error()) << std::endl;
    return 1;
  }
  std::cout << "result " << kestrune::to_hex(r->peer_static_key) << " "
            << kestrune::to_hex(r->handshake_hash) << " " << kestrune::to_hex(r->first_split_key)
            << " " << kestrune::to_hex(r->second_split_key) << std::endl;

  // The split keys are ordered by direction, not by side. The responder swaps them, so one side's
  // sending key is the other's receiving key.
  noise::CipherState send(initiator ? r->first_split_key : r->second_split_key);
  noise::CipherState recv(initiator ? r->second_split_key : r->first_split_key);
  const std::string text = initiator ? "from the initiator" : "from the responder";
  std::cout << "sealed " << kestrune::to_hex(send.encrypt_with_ad({}, kestrune::as_bytes(text)).value())
            << std::endl;
  // recv is a new CipherState at nonce 0, the nonce the peer used for its one sealed text. The
  // associated data is empty on both sides.
  auto opened = recv.decrypt_with_ad({}, read_tagged("sealed"));
  if (!opened.ok()) {
    std::cout << "error open" << std::endl;
    return 1;
  }
  std::cout << "opened " << kestrune::to_hex(*opened) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("role missing");
  const std::string role = argv[1];
  std::map<std::string, std::string> args;
  // The split is at the first '=', so a value may itself contain one. When a name is repeated, the
  // last value wins.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos) usage("argument without '=': " + a);
    args[a.substr(0, eq)] = a.substr(eq + 1);
  }
  // Both drivers must be given the same three numbers. They enter the prologue, and a difference
  // shows up only as a failed decryption.
  noise::PrologueContext ctx;
  ctx.session_id = number(args, "session");
  ctx.initiator_relay_id = static_cast<std::uint32_t>(number(args, "irelay"));
  ctx.responder_relay_id = static_cast<std::uint32_t>(number(args, "rrelay"));
  const auto secret = fixed<32>(args, "secret");
  const auto salt = fixed<32>(args, "salt");

  if (role == "initiator") {
    noise::V6Identity self{secret, crypto::x25519_public(secret)};
    std::optional<crypto::X25519Key> pinned;
    // A pinned key selects IK; without one the initiator starts IX.
    if (args.count("pinned")) pinned = fixed<32>(args, "pinned");
    auto started = noise::start_v6_initiator(self, pinned, ctx, salt);
    if (!started.ok()) {
      std::cout << "error " << static_cast<int>(started.error()) << std::endl;
      return 1;
    }
    // The int conversion prints the pattern as a number; a std::uint8_t would be written as a
    // character.
    std::cout << "first " << int(started->state.pattern) << " "
              << kestrune::to_hex(started->first_message) << std::endl;
    const Bytes answer = read_tagged("answer");
    return report(noise::read_v6_answer(std::move(started->state), answer), true);
  }
  if (role == "responder") {
    const auto clear = fixed<32>(args, "clear");
    const auto pattern = static_cast<std::uint8_t>(number(args, "pattern"));
    const Bytes first = read_tagged("first");
    auto r = noise::respond_v6(secret, ctx, clear, salt, pattern, first);
    // The answer has to go out before report() blocks on the peer's sealed line, because the
    // initiator can't derive its keys without it. On failure only report()'s error line is
    // printed.
    if (r.ok()) std::cout << "answer " << kestrune::to_hex(r->answer) << std::endl;
    return report(r, false);
  }
  usage("role must be initiator or responder");
}
