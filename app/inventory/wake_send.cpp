/*
 * Handles a pushed request to wake another machine by broadcasting magic packets over UDP. install
 * hooks on_wake_request into the account link; that reads the frame into a WakeRequest and hands
 * it to a blocking worker, where wake_task sends and logs. Entries in the frame that do not parse
 * are dropped quietly, so a partly bad request still goes out for the rest. SendDeps supplies the
 * socket and the local broadcast list, which lets the sending run against replacements.
 */
#include "app/inventory/wake_send.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/account/account.hpp"
#include "app/inventory/wake.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::wake {

namespace json = core::json;
using platform::IpAddress;
using platform::IpEndpoint;

namespace {

constexpr std::string_view kTarget = "kestrune_app::wake";
constexpr std::string_view kSentLog = "wake: sent the magic packet for the server";
constexpr std::string_view kFailedLog = "wake: the magic packet failed";
constexpr std::uint16_t kPorts[] = {9, 7};

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects an IPv4 address, which parse_v4 ensures for its caller. Masking the second byte with
// 0xF0 accepts 172.16 to 172.31: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
bool wakeable_network(const IpAddress& a) {
  const auto& b = a.bytes;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

// Dotted quad only: IpAddress::parse also reads IPv6.
std::optional<IpAddress> parse_v4(std::string_view text) {
  auto a = IpAddress::parse(text);
  if (!a || a->is_v6()) return std::nullopt;
  return a;
}

void add_once(std::vector<IpAddress>& list, const IpAddress& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

}  // namespace

std::optional<Mac> parse_mac(std::string_view text) {
  std::string digits;
  // Separators are dropped wherever they stand, so "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff" and
  // "aabbccddeeff" give the same Mac.
  for (char c : trim(text))
    if (c != ':' && c != '-') digits.push_back(c);
  if (digits.size() != 12) return std::nullopt;
  Mac mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (mac == Mac{} || (mac[0] & 1) != 0) return std::nullopt;
  return mac;
}

std::vector<Mac> read_macs(const json::Value* list) {
  std::vector<Mac> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list->if_array()) {
    // The limit counts accepted entries, so bad ones do not use it up. Repeated MACs are kept, and
    // each repeat is sent again.
    if (out.size() == kMaxWakeEntries) break;
    if (const std::string* s = item.if_string())
      if (auto mac = parse_mac(*s)) out.push_back(*mac);
  }
  return out;
}

std::vector<IpAddress> read_broadcasts(const json::Value* list) {
  std::vector<IpAddress> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list->if_array()) {
    if (out.size() == kMaxWakeEntries) break;
    const std::string* s = item.if_string();
    if (!s) continue;
    auto a = parse_v4(trim(*s));
    if (a && wakeable_network(*a)) out.push_back(*a);
  }
  return out;
}

WakeRequest read_wake_request(const json::Value& frame) {
  WakeRequest r;
  // An absent key arrives as a null pointer, which the readers turn into an empty list.
  r.macs = read_macs(frame.find("macs"));
  r.broadcasts = read_broadcasts(frame.find("broadcasts"));
  if (const json::Value* d = frame.find("device"))
    if (const std::string* s = d->if_string()) r.device = *s;
  return r;
}

Bytes magic_packet(const Mac& mac) {
  // Six 0xFF bytes followed by the MAC 16 times: 6 + 16 * 6 = 102, the reserved size.
  Bytes packet(6, 0xFF);
  packet.reserve(kMagicPacketSize);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::vector<IpEndpoint> expand_targets(const std::vector<IpAddress>& addresses) {
  std::vector<IpEndpoint> out;
  out.reserve(addresses.size() * 2);
  for (const auto& a : addresses)
    for (std::uint16_t port : kPorts) out.push_back(IpEndpoint{a, port});
  return out;
}

// Nothing is opened or read here. The lambdas run inside send_magic_packets, so the adapter scan
// happens on the worker and sees the network as it is at that moment.
SendDeps system_send_deps() {
  return SendDeps{
      .open = [](platform::IpFamily f) { return platform::open_udp(f); },
      .local_broadcasts = [] { return inventory::network_adapters().broadcasts; },
  };
}

Result<std::size_t, std::string> send_magic_packets(const std::vector<Mac>& macs, const std::vector<IpAddress>& broadcasts,
                                                    const SendDeps& deps) {
  // Joins the request's broadcasts with this machine's own. deps.local_broadcasts may be empty,
  // but deps.open must be set.
  std::vector<IpAddress> given = broadcasts;
  if (deps.local_broadcasts)
    for (const auto& text : deps.local_broadcasts())
      if (auto a = parse_v4(text)) add_once(given, *a);
  std::vector<IpAddress> targets{IpAddress::v4(255, 255, 255, 255)};
  for (const auto& a : given) add_once(targets, a);
  const std::vector<IpEndpoint> destinations = expand_targets(targets);

  auto opened = deps.open(platform::IpFamily::V4);
  if (!opened) return err("cannot open a UDP socket: " + opened.error().message);
  std::unique_ptr<platform::UdpSocket> socket = std::move(opened).value();
  // Port 0 lets the system choose the source port.
  if (auto bound = socket->bind(IpEndpoint{IpAddress::any_v4(), 0}); !bound)
    return err("cannot open a UDP socket: " + bound.error().message);
  // Has to come before the first send, because the system refuses broadcast destinations on a
  // socket without this option.
  if (auto on = socket->set_broadcast(true); !on) return err("cannot turn on broadcast: " + on.error().message);

  std::size_t sent = 0;
  std::optional<std::string> last_failure;
  for (const Mac& mac : macs) {
    const Bytes packet = magic_packet(mac);
    for (const IpEndpoint& to : destinations) {
      auto r = socket->send_to(packet, to);
      // Success means that the system took the datagram; UDP does not tell whether it arrived. A
      // failed destination does not stop the others.
      if (r) {
        ++sent;
      } else {
        last_failure = to.to_string() + ": " + r.error().message;
      }
    }
  }
  socket.reset();
  // One datagram out is enough for success, even if others failed. With no MACs nothing is tried
  // and the result is 0; an error needs at least one failure and no success, and it names the last
  // one.
  if (sent > 0 || !last_failure) return sent;
  return err("the magic packet did not go out (" + *last_failure + ")");
}

void wake_task(const WakeRequest& request, const SendDeps& deps) {
  auto r = send_magic_packets(request.macs, request.broadcasts, deps);
  if (r) {
    core::log::info(kTarget, kSentLog, {{"device", request.device}, {"datagrams", r.value()}});
  } else {
    core::log::warn(kTarget, kFailedLog, {{"device", request.device}, {"error", r.error()}});
  }
}

void on_wake_request(const shell::AppHandle&, const json::Value& frame) { on_wake_request(frame, system_send_deps()); }

void on_wake_request(const json::Value& frame, SendDeps deps) {
  WakeRequest request = read_wake_request(frame);
  // Without a usable MAC the request ends here, with no log entry and no worker.
  if (request.macs.empty()) return;
  core::runtime::spawn_blocking(
      [request = std::move(request), deps = std::move(deps)] { wake_task(request, deps); });
}

void install(const shell::AppHandle& app) {
  account::Account& account = account::state(app);
  // Changes one member of the current hooks and sets the whole set again, so that hooks installed
  // elsewhere are kept.
  account::Hooks hooks = account.hooks();
  hooks.wake_from_link = [](const shell::AppHandle& a, const json::Value& frame) { on_wake_request(a, frame); };
  account.set_hooks(std::move(hooks));
}

}  // namespace kestrune::app::wake
