// kestrune-portmap-probe: one port mapping call, one line of answer, for the
// port mapping lab's shell script.
//
//   --pcp GW:PORT --internal P [--delete NONCE_HEX EXT_ADDR:PORT]
//   --nat-pmp GW:PORT --internal P [--delete]
//   --upnp --lan A.B.C.D --internal P [--ssdp ADDR:PORT]
//   --upnp-delete CONTROL_URL SERVICE_TYPE EXT_PORT
//   --listen P [--seconds N]
//
// Prints "ok <external address:port> <lifetime or lease> [<nonce hex> |
// <control URL> <service type>]" or "error <the error's text>"; --listen
// prints the first datagram's source, or "none" after N seconds (default 5).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kestrune-core/portmap/pmp.hpp"
#include "kestrune-core/portmap/upnp.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/random.hpp"

namespace {

namespace pmp = kestrune::core::portmap::pmp;
namespace upnp = kestrune::core::portmap::upnp;
namespace runtime = kestrune::core::runtime;
using kestrune::platform::SocketAddress;

// Exits with 2, apart from the 1 of a call that failed, so a script can tell a wrong command line
// from a refused mapping. Since it never returns, callers may use a parsed value right after the
// check, and main can end in it.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "kestrune-portmap-probe: %s\n", why.c_str());
  std::exit(2);
}

// Starts the task on the shared runtime and blocks the calling thread until it is done; an
// exception from it is rethrown by get(). The result is boxed in an optional because Asio needs a
// default value to pass beside an exception, and T may have none.
template <class T>
T run(runtime::Task<T> task) {
  // The task is a parameter rather than a capture, so it moves into the coroutine's frame and
  // lives as long as that does.
  auto boxed = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> {
    T v = co_await std::move(t);
    co_return std::optional<T>(std::move(v));
  };
  return *boost::asio::co_spawn(runtime::executor(), boxed(std::move(task)), boost::asio::use_future).get();
}

SocketAddress address_arg(const std::string& text) {
  auto a = SocketAddress::parse(text);
  if (!a) usage("not an address:port: " + text);
  return *a;
}

std::uint16_t port_arg(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test, because strtol returns 0 for it with end at the terminator,
  // which would pass as port 0. "80x" leaves end at the x, and a number too large for long is
  // clamped, which still exceeds 65535.
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) usage("not a port: " + text);
  return static_cast<std::uint16_t>(v);
}

// Copies the first four bytes, which are the whole address only for IPv4.
pmp::Ipv4 ipv4_of(const SocketAddress& a) { return {a.ip[0], a.ip[1], a.ip[2], a.ip[3]}; }

// Zero padding gives two digits a byte, so 12 bytes make the 24 digits that nonce_arg takes back
// for a delete.
std::string hex(const pmp::Nonce& n) {
  std::string out;
  for (const auto b : n) out += fmt::format("{:02x}", b);
  return out;
}

pmp::Nonce nonce_arg(const std::string& text) {
  pmp::Nonce n{};
  if (text.size() != 24) usage("a nonce is 24 hex digits");
  // Each pair of digits is one byte: "0aff" at the start gives 10, then 255. The length test above
  // keeps substr in range.
  for (std::size_t i = 0; i < 12; ++i) n[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return n;
}

std::string url_text(const upnp::HttpUrl& u) {
  return fmt::format("http://{}.{}.{}.{}:{}{}", u.ip[0], u.ip[1], u.ip[2], u.ip[3], u.port, u.path);
}

// Shared by PCP and NAT-PMP; the return value is the exit code. tail brings its own leading space,
// so an empty one leaves nothing after the lifetime.
int print_pmp(const kestrune::Result<pmp::PmpMapping, pmp::PmpError>& r, const std::string& tail) {
  if (!r) {
    std::printf("error %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("ok %s %lld%s\n", r.value().external.to_string().c_str(),
              static_cast<long long>(r.value().lifetime.count()), tail.c_str());
  return 0;
}

int listen_once(std::uint16_t port, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The zeroed sin_addr is INADDR_ANY, so the socket receives on all local IPv4 addresses.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::printf("error cannot bind UDP port %u\n", port);
    return 1;
  }
  std::printf("listening %u\n", port);
  // Standard output to a pipe is buffered in full, so without the flush a script that waits for
  // this line before sending would not see it in time.
  std::fflush(stdout);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) <= 0) {
    std::printf("none\n");
    return 1;
  }
  // A longer datagram is cut to this size, which does not matter here because only its source is
  // printed.
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
    std::printf("error receive failed\n");
    return 1;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  std::printf("from %s:%u\n", text, ntohs(from.sin_port));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Returns the word after the first match, whatever that word is. A flag in last place has none
  // and counts as absent.
  auto value_after = [&](std::string_view flag) -> std::optional<std::string> {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return std::nullopt;
  };
  auto has = [&](std::string_view flag) {
    for (const auto& a : args) {
      if (a == flag) return true;
    }
    return false;
  };
  if (args.empty()) usage("no command");
  const std::string& command = args[0];

  if (command == "--listen") {
    const auto seconds = value_after("--seconds");
    return listen_once(port_arg(args.size() > 1 ? args[1] : ""), seconds ? std::atoi(seconds->c_str()) : 5);
  }
  if (command == "--upnp-delete") {
    if (args.size() < 4) usage("--upnp-delete CONTROL_URL SERVICE_TYPE EXT_PORT");
    const auto control = upnp::parse_http_url(args[1]);
    if (!control) usage("not an http URL with an IPv4 address: " + args[1]);
    // Takes the control URL and service type that --upnp printed, so a delete needs no new
    // discovery.
    const upnp::WanService service{*control, args[2]};
    const auto port = port_arg(args[3]);
    const auto r = run(upnp::delete_mapping(service, port));
    if (!r) {
      std::printf("error %s\n", r.error().text().c_str());
      return 1;
    }
    std::printf("ok 0.0.0.0:%u 0 %s %s\n", port, url_text(*control).c_str(), args[2].c_str());
    return 0;
  }
  // The commands from here on all need an internal port; --listen and --upnp-delete have returned
  // already. An unknown command without --internal is therefore told about that first.
  const auto internal_text = value_after("--internal");
  if (!internal_text) usage("--internal P is needed");
  const auto internal = port_arg(*internal_text);

  if (command == "--pcp") {
    const auto gateway = address_arg(args.size() > 1 ? args[1] : "");
    if (const auto nonce_text = value_after("--delete")) {
      const auto nonce = nonce_arg(*nonce_text);
      const auto ext_text = [&]() -> std::string {
        // value_after reaches only the nonce at i + 1; the external address is the word after it,
        // at i + 2.
        for (std::size_t i = 0; i + 2 < args.size(); ++i) {
          if (args[i] == "--delete") return args[i + 2];
        }
        usage("--delete NONCE_HEX EXT_ADDR:PORT");
      }();
      const auto ext = address_arg(ext_text);
      // In PCP a lifetime of 0 asks for removal, and the nonce must be the one the mapping was
      // made with, which is why the answer prints it.
      return print_pmp(run(pmp::pcp_map(gateway, nonce, 0, internal, ipv4_of(ext), ext.port)), " " + hex(nonce));
    }
    pmp::Nonce nonce{};
    kestrune::platform::os_random().fill(nonce);
    return print_pmp(run(pmp::pcp_map(gateway, nonce, 7200, internal, {0, 0, 0, 0}, internal)), " " + hex(nonce));
  }
  if (command == "--nat-pmp") {
    const auto gateway = address_arg(args.size() > 1 ? args[1] : "");
    const bool del = has("--delete");
    // NAT-PMP removes a mapping with lifetime 0 and external port 0, and identifies it without a
    // nonce.
    return print_pmp(run(pmp::nat_pmp_map(gateway, del ? 0 : 7200, internal, del ? 0 : internal)), "");
  }
  if (command == "--upnp") {
    const auto lan_text = value_after("--lan");
    if (!lan_text) usage("--lan A.B.C.D is needed");
    // The ":0" only completes the form that parse expects; ipv4_of drops the port again.
    const auto lan = SocketAddress::parse(*lan_text + ":0");
    if (!lan || lan->is_v6()) usage("not an IPv4 address: " + *lan_text);
    const auto ssdp = value_after("--ssdp");
    // The default is the multicast group and port of SSDP; --ssdp sends the search elsewhere.
    const auto destination = address_arg(ssdp ? *ssdp : "239.255.255.250:1900");
    const auto r = run(upnp::map_port(destination, ipv4_of(*lan), internal, 3600));
    if (!r) {
      std::printf("error %s\n", r.error().text().c_str());
      return 1;
    }
    std::printf("ok %s %u %s %s\n", r.value().external.to_string().c_str(), r.value().lease,
                url_text(r.value().service.control).c_str(), r.value().service.service_type.c_str());
    return 0;
  }
  usage("unknown command " + command);
}
