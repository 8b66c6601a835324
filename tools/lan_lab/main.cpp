// kestrune-lan-peer: one device of the LAN lab (./run). Starts LAN discovery
// on the machine's interfaces and prints, once a second, the devices it hears:
//
//   lan peers: [{"name":"B","id":123456789,"addr":"10.77.0.2:4002","platform":"linux"}]

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/system_facts.hpp"

namespace {

using namespace kestrune;

constexpr const char* kUsage =
    "usage: kestrune-lan-peer --name NAME --port PORT --seed N [--id N --id-after-s S] [--seconds T]";

// The name, port and seed must come from the command line; the other defaults mean no id and a run
// of 30 seconds.
struct LanPeerOptions {
  std::string name;
  std::uint16_t port = 0;
  std::uint64_t seed = 0;
  std::optional<std::uint32_t> id;
  double id_after_s = 0;
  double seconds = 30;
};

// Digits only, so signs and spaces that stoull would accept are refused. At most 18 digits keeps
// the value below 10^18, which fits in 64 bits, so stoull cannot throw for range.
std::optional<unsigned long long> lan_peer_number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return std::nullopt;
  return std::stoull(s);
}

// The end pointer must reach the terminator, so "1.5" is taken and "2s" is not. Writing the test
// as !(v >= 0) also refuses NaN, which compares false with everything. The upper limit is one day.
std::optional<double> lan_peer_seconds(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !(v >= 0) || v > 86400) return std::nullopt;
  return v;
}

// Reads the arguments as option and value pairs. On failure it fills error and returns nullopt; a
// repeated option takes its last value.
std::optional<LanPeerOptions> lan_peer_parse(const std::vector<std::string>& args, std::string& error) {
  LanPeerOptions o;
  bool named = false, ported = false, seeded = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      error = args[i] + " needs a value";
      return std::nullopt;
    }
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    if (k == "--name") {
      o.name = v;
      named = true;
    } else if (k == "--port") {
      auto n = lan_peer_number(v);
      // The comma expression sets the error text and then yields nullopt as the return value. The
      // range is tested before the cast below, which would otherwise cut 65536 down to 0.
      if (!n || *n == 0 || *n > 65535) return error = "--port takes 1 to 65535", std::nullopt;
      o.port = static_cast<std::uint16_t>(*n);
      ported = true;
    } else if (k == "--seed") {
      auto n = lan_peer_number(v);
      if (!n) return error = "--seed takes a number", std::nullopt;
      o.seed = *n;
      seeded = true;
    } else if (k == "--id") {
      auto n = lan_peer_number(v);
      if (!n || *n > 0xFFFFFFFFull) return error = "--id takes an unsigned 32-bit number", std::nullopt;
      o.id = static_cast<std::uint32_t>(*n);
    } else if (k == "--id-after-s") {
      auto s = lan_peer_seconds(v);
      if (!s) return error = "--id-after-s takes seconds", std::nullopt;
      o.id_after_s = *s;
    } else if (k == "--seconds") {
      auto s = lan_peer_seconds(v);
      if (!s) return error = "--seconds takes seconds", std::nullopt;
      o.seconds = *s;
    } else {
      error = "unknown option " + k;
      return std::nullopt;
    }
  }
  // Flags record that an option was given, so a value equal to its default, such as --seed 0,
  // still counts.
  if (!named || !ported || !seeded) return error = "--name, --port and --seed are needed", std::nullopt;
  return o;
}

// The usable IPv4 addresses as going online lists them.
std::vector<core::discovery::Ipv4> lan_peer_interfaces() {
  // A failed interface query gives an empty list, not an error.
  std::vector<core::discovery::Ipv4> out;
  const auto all = platform::interface_addresses();
  if (!all) return out;
  for (const auto& i : *all) {
    const auto& a = i.address;
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) continue;
    out.push_back(a);
  }
  return out;
}

// Builds the line the lab reads. A peer without an id is printed with "id":null, so the member is
// present either way.
std::string lan_peer_line(const std::vector<core::discovery::LanPeer>& peers) {
  core::json::Value::Array list;
  for (const auto& p : peers) {
    core::json::Value::Object o;
    o.push_back(core::json::Member{"name", core::json::Value(p.name)});
    o.push_back(core::json::Member{"id", p.id ? core::json::Value(*p.id) : core::json::Value(nullptr)});
    o.push_back(core::json::Member{"addr", core::json::Value(p.addr.to_string())});
    o.push_back(core::json::Member{"platform", core::json::Value(p.platform)});
    list.push_back(core::json::Value(std::move(o)));
  }
  return "lan peers: " + core::json::Value(std::move(list)).to_text();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = lan_peer_parse(args, error);
  if (!options) {
    std::cerr << "kestrune-lan-peer: " << error << "\n" << kUsage << "\n";
    return 2;
  }
  proto::PublicKey key;
  // The key depends on the seed alone, one draw per byte with its low 8 bits kept. The same seed
  // gives the same key on each run, so devices meant to differ need different seeds.
  std::mt19937_64 gen(options->seed);
  for (auto& b : key) b = static_cast<std::uint8_t>(gen());

  core::runtime::Runtime rt(2, 1);
  auto started = core::discovery::start(options->port, options->name, key, lan_peer_interfaces(),
                                        core::discovery::DiscoveryContext{.runtime = &rt});
  if (!started) {
    std::cerr << "kestrune-lan-peer: discovery did not start: " << started.error().message() << "\n";
    return 1;
  }
  std::shared_ptr<core::discovery::Discovery> d = std::move(started).value();
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration<double>(options->seconds);
  // Without --id there is nothing to announce later, so the step counts as done from the start.
  bool id_set = !options->id;
  // The first line is due at once, not after a second.
  auto next = begin;
  while (std::chrono::steady_clock::now() < end) {
    if (!id_set && std::chrono::steady_clock::now() >= begin + std::chrono::duration<double>(options->id_after_s)) {
      // The coroutine runs on the runtime's executor while get() blocks this thread until it ends,
      // so the message below is printed only after the update has completed. An exception from the
      // coroutine would be thrown again here.
      boost::asio::co_spawn(core::runtime::executor(rt), core::discovery::update_announce(*d, options->id),
                            boost::asio::use_future)
          .get();
      id_set = true;
      std::cerr << "lan peer: id set" << std::endl;  // the lab times the id from here
    }
    if (std::chrono::steady_clock::now() >= next) {
      auto peers = boost::asio::co_spawn(core::runtime::executor(rt), core::discovery::lookup(*d),
                                         boost::asio::use_future)
                       .get();
      std::cout << lan_peer_line(peers) << std::endl;
      // Adding to the planned time, not to the present one, keeps the lines on a one-second grid:
      // if a lookup ends 0.3 s late, the following line is still due at its old time.
      next += std::chrono::seconds(1);
    }
    // Sets how closely the loop meets its times: the id, the next line and the end are noticed
    // about 20 ms late at worst, apart from the time the calls take.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  d.reset();
  return 0;
}
