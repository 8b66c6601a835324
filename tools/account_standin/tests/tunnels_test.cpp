// The account's public tunnels: made by one device, listed to every device
// of the account with "this_device" for the one that made it, changed and
// removed by id, their log with the visits carried through a visitor port,
// and the script lines that spoil the answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "kestrune-proto/tunnel/frame.hpp"
#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

// Drives the tunnel calls over HTTPS and plays both ends of a visit: the visitor on a raw TCP
// socket and the device on a LinkClient opened at /v1/tunnel. Signing up and then logging in to
// the same account gives two tokens, and registering a device under each shows which answers
// depend on the calling device. In the visit test a visitor's bytes reach the device as Open and
// Data frames, the device's frames travel back, and the finished visit appears in the tunnel's
// log. That test opens the visitor port and the tunnel socket before its first visit.
class Tunnels : public StandinTest {
 protected:
  // A further session of an account made by sign_up(), whose default password this repeats. The
  // new token stands for a second device once one is registered under it.
  std::string tun_log_in(const std::string& email) {
    json::Value body = json::Value::object();
    body.set("email", email);
    body.set("password", "pass-1");
    const auto r = call("POST", "/v1/auth/login", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return text_at(parse(r.body), "token");
  }
  json::Value tun_list(const std::string& token) {
    const auto r = call("GET", "/v1/tunnels", std::string(), token);
    EXPECT_EQ(r.status, 200u) << r.body;
    return parse(r.body);
  }
  // The reference points into `list`. With a temporary list it is valid only to the end of the
  // full expression, so callers read from it at once and do not keep it. The list must hold a
  // tunnel.
  static const json::Value& tun_first(const json::Value& list) { return list.find("tunnels")->if_array()->at(0); }
};

TEST_F(Tunnels, ATunnelBelongsToTheDeviceThatMadeIt) {
  const std::string here = sign_up("tunnels@example.com");
  // Different seeds give different key pairs, which keeps the two registered devices apart.
  const std::string device = text_at(register_device(here, Identity(0x41)), "id");
  const std::string there = tun_log_in("tunnels@example.com");
  register_device(there, Identity(0x42));

  const auto made = call("POST", "/v1/tunnels", std::string(R"({"label":"Web","host_header":null,"name":"cam"})"), here);
  ASSERT_EQ(made.status, 201u) << made.body;
  // Copied by value, because the parsed answer is a temporary that is gone after this statement.
  const json::Value tunnel = *parse(made.body).find("tunnel");
  const std::string id = text_at(tunnel, "id");
  EXPECT_EQ(id.size(), 36u) << "a UUID text";
  // Comparing JSON text checks the type as well: the string "true" would come out with its quotes.
  EXPECT_EQ(tunnel.find("enabled")->to_text(), "true");
  EXPECT_EQ(text_at(tunnel, "device_id"), device);
  EXPECT_EQ(text_at(tunnel, "device_name"), "desk");

  const json::Value mine = tun_list(here);
  EXPECT_EQ(mine.find("available")->to_text(), "true");
  EXPECT_EQ(mine.find("max_per_device")->to_text(), "8");
  EXPECT_EQ(tun_first(mine).find("this_device")->to_text(), "true");
  // The same tunnel read with the other device's token: only the point of view changes.
  EXPECT_EQ(tun_first(tun_list(there)).find("this_device")->to_text(), "false");
  for (const char* key : {"id", "name", "url", "label", "host_header", "enabled", "device_id", "device_name",
                          "this_device", "detached", "online", "created_at", "last_used_at", "month_bytes"})
    EXPECT_TRUE(tun_first(mine).find(key)) << key;
  // Another account sees none of them.
  EXPECT_EQ(tun_list(sign_up("other@example.com")).find("tunnels")->to_text(), "[]");

  // Sent by the device that did not make the tunnel, so changing one needs the account and not the
  // owning device. The next reads use the first token to show that both see the change.
  const auto patched = call("PATCH", "/v1/tunnels/" + id, std::string(R"({"enabled":false,"label":"L"})"), there);
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(tun_first(tun_list(here)).find("enabled")->to_text(), "false");
  EXPECT_EQ(text_at(tun_first(tun_list(here)), "label"), "L");
  // A string where a boolean belongs is answered with 422.
  EXPECT_EQ(call("PATCH", "/v1/tunnels/" + id, std::string(R"({"enabled":"no"})"), here).status, 422u);

  const auto log = call("GET", "/v1/tunnels/" + id + "/log", std::string(), here);
  ASSERT_EQ(log.status, 200u);
  EXPECT_TRUE(parse(log.body).find("requests")->is_array());

  EXPECT_EQ(call("DELETE", "/v1/tunnels/" + id, std::string(), here).status, 204u);
  // Once removed, the id is unknown to every later call, including a second DELETE.
  for (const char* method : {"PATCH", "DELETE"})
    EXPECT_EQ(call(method, "/v1/tunnels/" + id, method == std::string("PATCH") ? "{}" : "", here).status, 404u)
        << method;
  EXPECT_EQ(call("GET", "/v1/tunnels/" + id + "/log", std::string(), here).status, 404u);
  EXPECT_EQ(call("GET", "/v1/tunnels", std::string()).status, 401u);
  // Every request is in the log with its body.
  EXPECT_EQ(last("/v1/tunnels").body, "");
  // The loop above ends with DELETE, and the log request went to a longer path, so DELETE is the
  // last one recorded for exactly this path.
  EXPECT_EQ(last("/v1/tunnels/" + id).method, "DELETE");
}

namespace tunnel = proto::tunnel;

// A blocking visitor on 127.0.0.1 that sends `request` and reads until the
// stand-in closes (bounded by a receive limit).
std::string visit(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Ends at an orderly close (0) as well as at an error or timeout (-1). The caller tells the
    // outcomes apart only by the bytes received, and a failed connect or send gives an empty text
    // too.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// A frame as the device read it, its payload copied out of the message.
struct DeviceFrame {
  tunnel::FrameType type;
  std::uint32_t id;
  std::string payload;
};

// The next Open or Data frame from the tunnel socket, or none when a read runs out of time. The
// limit applies to each read, so skipped frames start the wait again. Messages that are not binary
// and those that do not parse as a frame are passed over.
std::optional<DeviceFrame> next_frame(LinkClient& device) {
  while (auto f = device.read(kWait)) {
    if (f->kind != FrameKind::Binary) continue;
    // Window credit and the ends of earlier streams are not what a case waits for.
    auto frame = tunnel::read_frame(as_bytes(f->data));
    if (frame && (frame->type == tunnel::FrameType::Open || frame->type == tunnel::FrameType::Data))
      return DeviceFrame{frame->type, frame->id, std::string(as_text(frame->payload))};
  }
  return std::nullopt;
}

// send_binary() takes a string, while the frame builders return Bytes.
std::string frame_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each visitor connection leaves one entry, newest first: its request line,
// the target's status (502 when the target never answered), the agent with
// its first product name, the visitor's address; bytes a visitor sends that
// are not printable ASCII become "?". The tunnel is online while its
// device's tunnel socket is open.
TEST_F(Tunnels, VisitsThroughTheVisitorPortFillTheLog) {
  const std::string token = sign_up("visits@example.com");
  register_device(token, Identity(0x43));
  const auto made = call("POST", "/v1/tunnels", std::string(R"({"label":"Web"})"), token);
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = text_at(*parse(made.body).find("tunnel"), "id");
  const std::string log_path = "/v1/tunnels/" + id + "/log";
  EXPECT_EQ(call("GET", log_path, std::string(), token).body, R"({"requests":[]})") << "no visit yet";
  EXPECT_EQ(tun_first(tun_list(token)).find("online")->to_text(), "false") << "no tunnel socket yet";
  EXPECT_EQ(tun_first(tun_list(token)).find("last_used_at")->to_text(), "null");

  std::string hex;
  // The visitor port wants the id as raw bytes: 36 characters less 4 hyphens leave 32 hex digits,
  // which are 16 bytes.
  for (const char ch : id)
    if (ch != '-') hex += ch;
  Bytes raw;
  // The size must be settled before the copy below, which would otherwise write past the 16-byte
  // array.
  ASSERT_TRUE(from_hex(hex, raw) && raw.size() == 16);
  std::array<std::uint8_t, 16> target{};
  std::copy(raw.begin(), raw.end(), target.begin());
  const auto port = standin->open_visitor_port(target);
  ASSERT_TRUE(port);
  auto device = LinkClient::open(client_options(), token, "/v1/tunnel");
  ASSERT_TRUE(device.ok()) << device.error().text;
  ASSERT_TRUE(standin->wait_until([&] { return standin->open_tunnels() == 1; }, kWait));

  struct Case {
    std::string request;
    std::string answer;  // empty: the device resets the stream
    std::string method, path, agent, app;
    std::int64_t status;
  };
  const std::vector<Case> cases = {
      {"GET /a%20b?c=1 HTTP/1.1\r\nHost: x\r\nuser-agent: curl/8.1 (x)\r\n\r\n",
       "HTTP/1.0 404 File not found\r\nContent-Length: 0\r\n\r\n", "GET", "/a%20b?c=1", "curl/8.1 (x)", "curl", 404},
      {"POST /\x01\xff HTTP/1.1\r\nUser-Agent: Probe\r\n\r\n", "", "POST", "/??", "Probe", "Probe", 502},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET", "/", "", "", 200},
  };
  for (const auto& c : cases) {
    std::string got;
    // visit() blocks until the connection closes, so it needs its own thread while this one plays
    // the device. `got` belongs to that thread until the join below.
    std::thread visitor([&] { got = visit(*port, c.request); });
    const auto open = next_frame(**device);
    ASSERT_TRUE(open && open->type == tunnel::FrameType::Open) << c.path;
    // Every reply carries the id from the Open frame, which ties it to this visitor's stream.
    ASSERT_TRUE((*device)->send_binary(frame_text(tunnel::make_frame(tunnel::FrameType::OpenAck, open->id))));
    std::string request;
    // The request may arrive split over several Data frames, so they are gathered until as many
    // bytes are in as the visitor sent.
    while (request.size() < c.request.size()) {
      const auto data = next_frame(**device);
      ASSERT_TRUE(data && data->type == tunnel::FrameType::Data) << c.path;
      request += data->payload;
    }
    EXPECT_EQ(request, c.request);
    if (c.answer.empty()) {
      ASSERT_TRUE((*device)->send_binary(frame_text(tunnel::make_reset(open->id, tunnel::kResetTargetFailed))));
    } else {
      ASSERT_TRUE((*device)->send_binary(frame_text(tunnel::make_frame(tunnel::FrameType::Data, open->id, as_bytes(c.answer)))));
      // Fin ends the device's side of the stream; the visitor then sees the close and its read
      // loop finishes.
      ASSERT_TRUE((*device)->send_binary(frame_text(tunnel::make_frame(tunnel::FrameType::Fin, open->id))));
    }
    visitor.join();
    // After a reset the visitor must have received nothing at all, so the 502 exists in the log
    // alone.
    EXPECT_EQ(got, c.answer);
  }

  const json::Value log = parse(call("GET", log_path, std::string(), token).body);
  const auto* entries = log.find("requests")->if_array();
  ASSERT_EQ(entries->size(), cases.size()) << log.to_text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The log runs newest first while the cases ran in order: of three, entry 0 is case 2 and
    // entry 2 is case 0.
    const Case& c = cases[cases.size() - 1 - i];
    const json::Value& e = entries->at(i);
    EXPECT_EQ(text_at(e, "method"), c.method);
    EXPECT_EQ(text_at(e, "path"), c.path);
    EXPECT_EQ(e.find("status")->to_text(), std::to_string(c.status)) << c.path;
    EXPECT_EQ(text_at(e, "user_agent"), c.agent);
    EXPECT_EQ(text_at(e, "app"), c.app);
    EXPECT_EQ(text_at(e, "ip"), "127.0.0.1");
    EXPECT_TRUE(e.find("ms") && e.find("ms")->is_number());
    // A UTC time to the second, such as 2026-01-02T03:04:05Z, has 20 characters.
    EXPECT_EQ(text_at(e, "at").size(), 20u) << text_at(e, "at");
  }
  EXPECT_EQ(text_at(tun_first(tun_list(token)), "last_used_at"), text_at(entries->at(0), "at")) << "used at the latest visit";
  // Online while the device that made it has a tunnel socket open, and only when enabled.
  EXPECT_EQ(tun_first(tun_list(token)).find("online")->to_text(), "true");
  // The tunnel socket stays open here, so the change to offline comes from the switch alone.
  ASSERT_EQ(call("PATCH", "/v1/tunnels/" + id, std::string(R"({"enabled":false})"), token).status, 200u);
  EXPECT_EQ(tun_first(tun_list(token)).find("online")->to_text(), "false") << "not while off";
  // Switched on again first, so that the next offline answer can only come from the closed socket.
  ASSERT_EQ(call("PATCH", "/v1/tunnels/" + id, std::string(R"({"enabled":true})"), token).status, 200u);
  (*device).reset();
  ASSERT_TRUE(standin->wait_until([&] { return standin->open_tunnels() == 0; }, kWait));
  EXPECT_EQ(tun_first(tun_list(token)).find("online")->to_text(), "false") << "not once the socket closed";
  // Another account's caller gets no log of it.
  EXPECT_EQ(call("GET", log_path, std::string(), sign_up("else@example.com")).status, 404u);
}

TEST_F(Tunnels, ScriptLinesSpoilTheAnswers) {
  auto script = parse_script("tunnels-available false\ntunnels-list false\ntunnel-answer false\n");
  ASSERT_TRUE(script.ok()) << script.error();
  Options o;
  o.script = std::move(script).value();
  start(std::move(o));
  const std::string token = sign_up("spoilt@example.com");
  const auto made = call("POST", "/v1/tunnels", std::string(R"({"label":"x","host_header":null})"), token);
  EXPECT_EQ(made.status, 201u);
  // Creation still reports 201; "tunnel-answer false" removes just the "tunnel" member that a
  // client would look for.
  EXPECT_FALSE(parse(made.body).find("tunnel"));
  const json::Value list = tun_list(token);
  EXPECT_EQ(list.find("available")->to_text(), "false");
  // The member is missing altogether, not an empty array as for an account without tunnels.
  EXPECT_FALSE(list.find("tunnels"));
  // A value other than true or false makes the whole script fail to parse.
  EXPECT_FALSE(parse_script("tunnels-list maybe\n").ok());
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
