#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/portmap/pmp.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "portmap/support/fake_router.hpp"

namespace kestrune::core::portmap::pmp {
namespace {

using namespace std::chrono_literals;
using testing::FakeUdpServer;
using Clock = std::chrono::steady_clock;

// Twelve distinct bytes, so a shifted or partly copied nonce shows up when bytes are compared.
const Nonce kPmpTestNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Through an optional: the future wants a default-constructible value.
template <class T>
std::future<std::optional<T>> pmp_test_start(runtime::Task<T> task) {
  // The task is a parameter, not a capture: parameters are moved into the coroutine frame, while
  // captures would live in this lambda object, which is gone once the function returns with the
  // coroutine still running.
  auto boxed = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> {
    T v = co_await std::move(t);
    co_return std::optional<T>(std::move(v));
  };
  // Returns without waiting, so several calls can be in flight at once. An exception thrown by the
  // task is stored in the future and rethrown by get().
  return boost::asio::co_spawn(runtime::executor(), boxed(std::move(task)), boost::asio::use_future);
}
template <class T>
T pmp_test_run(runtime::Task<T> task) {
  // Blocks the calling thread, so use it from the test thread and not from a coroutine on the
  // executor. The optional is filled whenever get() returns normally, because a failing task
  // throws first.
  return *pmp_test_start(std::move(task)).get();
}

// A PCP answer to `req` (the 60 bytes we sent), with its fields overridable.
struct PcpAnswer {
  std::uint8_t version = 2;
  // Response bit 0x80 plus opcode 1 (MAP).
  std::uint8_t opcode = 0x81;
  std::uint8_t result = 0;
  std::uint32_t lifetime = 7200;
  std::uint8_t protocol = 17;
  int internal_port = -1;  // -1: the request's
  bool other_nonce = false;
  std::uint16_t external_port = 40000;
  std::array<std::uint8_t, 16> external_ip{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7};
  // Bytes sent: below 60 cuts the answer short, above 60 appends zero bytes.
  std::size_t size = 60;
};

// Needs a request of at least 42 bytes, since the nonce is read at offset 24 and the internal port
// at offset 40. Bytes not written here stay zero.
std::string pmp_test_pcp_answer(const std::string& req, const PcpAnswer& a) {
  // At least 60 bytes are allocated even for a shorter answer, so the writes at fixed offsets stay
  // in bounds; the resize at the end cuts it. With size 59 the last address byte is written and
  // then dropped.
  std::string out(std::max<std::size_t>(a.size, 60), '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* r = reinterpret_cast<const std::uint8_t*>(req.data());
  o[0] = a.version;
  o[1] = a.opcode;
  o[3] = a.result;
  store_be<std::uint32_t>(&o[4], a.lifetime);
  std::memcpy(&o[24], &r[24], 12);
  // Flipping the bits of one byte is enough for a mismatch: a first nonce byte of 1 becomes 0xFE.
  if (a.other_nonce) o[24] ^= 0xFF;
  o[36] = a.protocol;
  store_be<std::uint16_t>(&o[40], a.internal_port < 0 ? load_be<std::uint16_t>(&r[40])
                                                      : static_cast<std::uint16_t>(a.internal_port));
  store_be<std::uint16_t>(&o[42], a.external_port);
  std::memcpy(&o[44], a.external_ip.data(), 16);
  out.resize(a.size);
  return out;
}

SocketAddress pmp_test_gw(std::uint16_t port) { return SocketAddress::loopback_v4(port); }

Result<PmpMapping, PmpError> pmp_test_pcp(std::uint16_t port, std::uint32_t lifetime = 7200) {
  return pmp_test_run(pcp_map(pmp_test_gw(port), kPmpTestNonce, lifetime, 21116, {0, 0, 0, 0}, 21116));
}

// The value 300 does not fit in one byte, so it shows that the result code is kept wider than
// PCP's 8-bit field; NAT-PMP results have 16 bits.
TEST(PmpErrorTest, Texts) {
  EXPECT_EQ(PmpError::no_answer().text(), "no answer");
  EXPECT_EQ(PmpError::unsupported_version().text(), "unsupported version");
  EXPECT_EQ(PmpError::refused(2).text(), "refused (result 2)");
  EXPECT_EQ(PmpError::refused(300).text(), "refused (result 300)");
  EXPECT_EQ(PmpError::make_other("not IPv4").text(), "not IPv4");
}

// The two ports differ on purpose, so swapping them would change the bytes at offsets 40 to 43.
// Multi-byte fields are big-endian: 7200 is 0x1C20 and 21116 is 0x527C.
TEST(PcpRequestTest, GoldenBytes) {
  const auto r = pcp_request(7200, {192, 168, 1, 20}, kPmpTestNonce, 21116, {0, 0, 0, 0}, 0x1234);
  const std::array<std::uint8_t, 60> want{
      2, 1, 0, 0, 0, 0, 0x1C, 0x20,                                     // version, MAP, reserved, 7200
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20,        // client ::ffff:192.168.1.20
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                            // nonce
      17, 0, 0, 0,                                                      // UDP, reserved
      0x52, 0x7C, 0x12, 0x34,                                           // 21116, 0x1234
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};            // ::ffff:0.0.0.0
  EXPECT_EQ(r, want);
}

// Answers that end the call, and ones that are ignored until "no answer".
struct PcpCase {
  const char* name;
  // Gives the datagrams to send back for one request, in order; an empty list means silence.
  std::function<std::vector<std::string>(const std::string&)> answers;
  std::string want;  // "ok <ext> <lifetime>" or the error text
  // A value of 1 means the first try settled the call without a resend.
  std::size_t want_requests;
};

std::string pmp_test_describe(const Result<PmpMapping, PmpError>& r) {
  if (!r) return r.error().text();
  return "ok " + r.value().external.to_string() + " " + std::to_string(r.value().lifetime.count());
}

TEST(PcpMapTest, AnswerChecksTable) {
  // The version 0 answer passes its length of 4 explicitly, because a string built from the bare
  // literal would end at the leading NUL. The refused case also has an all-zero address, which
  // shows that the result code decides before the address is checked.
  const std::vector<PcpCase> cases = {
      {"success", [](const std::string& q) { return std::vector{pmp_test_pcp_answer(q, {})}; },
       "ok 203.0.113.7:40000 7200", 1},
      {"short version 0", [](const std::string&) { return std::vector<std::string>{std::string("\0\x81\0\0", 4)}; },
       "unsupported version", 1},
      {"result 2", [](const std::string& q) { PcpAnswer a; a.result = 2; a.external_ip = {}; return std::vector{pmp_test_pcp_answer(q, a)}; },
       "refused (result 2)", 1},
      {"ignored first, then accepted in the same try",
       [](const std::string& q) {
         PcpAnswer bad;
         bad.other_nonce = true;
         // Both datagrams answer the same request. Expecting one request proves that a rejected
         // datagram leaves the client listening within the same try.
         return std::vector{pmp_test_pcp_answer(q, bad), pmp_test_pcp_answer(q, {})};
       },
       "ok 203.0.113.7:40000 7200", 1},
      {"options after byte 60 not read",
       [](const std::string& q) { PcpAnswer a; a.size = 80; return std::vector{pmp_test_pcp_answer(q, a)}; },
       "ok 203.0.113.7:40000 7200", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script runs on the fake's thread and refers to the current case, which is fine because
    // the fake is destroyed, and its thread joined, at the end of each iteration.
    FakeUdpServer gw([&](const std::string& q, std::size_t) { return c.answers(q); });
    EXPECT_EQ(pmp_test_describe(pmp_test_pcp(gw.port())), c.want);
    // The fake records a request before it answers, so the count already includes the answered
    // request when the call returns.
    EXPECT_EQ(gw.requests().size(), c.want_requests);
  }
}

TEST(PcpMapTest, IgnoredAnswersEndInNoAnswerAfterThreeTries) {
  // Lacks the ::ffff: prefix of a mapped IPv4 address.
  const std::array<std::uint8_t, 16> native_v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Ignored {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    // Zero turns the call into a delete; even then an all-zero address is expected to be ignored.
    std::uint32_t lifetime;
  };
  // The two short answers beginning with 0 are the counterpart of the four-byte one in the table
  // above: four bytes yield "unsupported version", two or three are too short to count as an
  // answer.
  const std::vector<Ignored> cases = {
      {"another nonce", [](const std::string& q) { PcpAnswer a; a.other_nonce = true; return pmp_test_pcp_answer(q, a); }, 7200},
      {"protocol 6", [](const std::string& q) { PcpAnswer a; a.protocol = 6; return pmp_test_pcp_answer(q, a); }, 7200},
      {"another internal port", [](const std::string& q) { PcpAnswer a; a.internal_port = 1; return pmp_test_pcp_answer(q, a); }, 7200},
      {"native IPv6 address", [&](const std::string& q) { PcpAnswer a; a.external_ip = native_v6; return pmp_test_pcp_answer(q, a); }, 7200},
      {"all-zero address", [](const std::string& q) { PcpAnswer a; a.external_ip = {}; return pmp_test_pcp_answer(q, a); }, 7200},
      {"all-zero address on a delete", [](const std::string& q) { PcpAnswer a; a.external_ip = {}; a.lifetime = 0; return pmp_test_pcp_answer(q, a); }, 0},
      {"version 1", [](const std::string& q) { PcpAnswer a; a.version = 1; return pmp_test_pcp_answer(q, a); }, 7200},
      {"opcode 0x80", [](const std::string& q) { PcpAnswer a; a.opcode = 0x80; return pmp_test_pcp_answer(q, a); }, 7200},
      {"59 bytes", [](const std::string& q) { PcpAnswer a; a.size = 59; return pmp_test_pcp_answer(q, a); }, 7200},
      {"2 bytes beginning with 0", [](const std::string&) { return std::string("\0\0", 2); }, 7200},
      {"3 bytes beginning with 0", [](const std::string&) { return std::string("\0\x81\0", 3); }, 7200},
  };
  // All at once, each with its own fake: the cases wait out their 1.75 s together.
  struct Running {
    // Held by pointer because the fake cannot be copied or moved and its thread uses its address,
    // while the vector relocates its elements as it grows.
    std::unique_ptr<FakeUdpServer> gw;
    Clock::time_point start;
    std::future<std::optional<Result<PmpMapping, PmpError>>> result;
  };
  // Declared after the cases so that it is destroyed first: the fakes' scripts refer to elements
  // of that vector until their threads are joined.
  std::vector<Running> running;
  for (const auto& c : cases) {
    Running r;
    // Capturing the loop reference refers to the vector element itself, so it stays valid after
    // the iteration ends.
    r.gw = std::make_unique<FakeUdpServer>([&c](const std::string& q, std::size_t) { return std::vector{c.answer(q)}; });
    r.start = Clock::now();
    r.result = pmp_test_start(pcp_map(pmp_test_gw(r.gw->port()), kPmpTestNonce, c.lifetime, 21116, {0, 0, 0, 0}, 21116));
    running.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = *running[i].result.get();
    // Taken after get() returns, so a later case may measure slightly long. As the calls start
    // almost together, the upper bound still holds; one after another, eleven cases would need
    // about 19 s.
    const auto took = Clock::now() - running[i].start;
    EXPECT_EQ(pmp_test_describe(r), "no answer");
    // Three tries of 250, 500 and 1000 ms add up to 1750 ms; the bound leaves 10 ms of slack.
    EXPECT_GE(took, 1740ms);
    EXPECT_LT(took, 2500ms);
    const auto reqs = running[i].gw->requests();
    // An assertion that stops the test, because the indexing below needs three entries.
    ASSERT_EQ(reqs.size(), 3u);
    // Sent at about 0, 250 and 750 ms: an ignored datagram never extends a try. A datagram
    // arrives after it was sent, however late the fake reads it: the early bounds are taken
    // from the call's start, the late ones from the first arrival.
    EXPECT_GE(reqs[1].at - running[i].start, 240ms);
    EXPECT_LT(reqs[1].at - reqs[0].at, 450ms);
    EXPECT_GE(reqs[2].at - running[i].start, 740ms);
    EXPECT_LT(reqs[2].at - reqs[0].at, 1000ms);
    for (const auto& q : reqs) EXPECT_EQ(q.bytes.size(), 60u);
  }
}

TEST(PcpMapTest, ClosedPortEndsAtOnce) {
  // A port that was bound and closed: the kernel answers port-unreachable.
  std::uint16_t port = 0;
  {
    // Only its port number is wanted. Leaving the block joins the thread and closes the socket, so
    // nothing listens there when the call is made.
    FakeUdpServer gone([](const std::string&, std::size_t) { return std::vector<std::string>{}; });
    port = gone.port();
  }
  const auto start = Clock::now();
  EXPECT_EQ(pmp_test_describe(pmp_test_pcp(port)), "no answer");
  // Less than the 250 ms of the first try, so the call did not wait out even one timeout.
  EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(PcpMapTest, LoopbackGatewayFromLoopbackSocketAndClientAddressInRequest) {
  FakeUdpServer gw([](const std::string& q, std::size_t) { return std::vector{pmp_test_pcp_answer(q, {})}; });
  ASSERT_TRUE(pmp_test_pcp(gw.port()).ok());
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string mapped_loopback("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x7F\0\0\x01", 16);
  EXPECT_EQ(reqs[0].bytes.substr(8, 16), mapped_loopback);
  EXPECT_EQ(reqs[0].bytes.substr(24, 12), std::string(kPmpTestNonce.begin(), kPmpTestNonce.end()));
}

TEST(PmpOpenSocketTest, BindsByGatewayKind) {
  auto ex = runtime::executor();
  auto loop = open_socket(ex, SocketAddress::v4({127, 0, 0, 9}, 5351));
  ASSERT_TRUE(loop.ok()) << loop.error();
  EXPECT_EQ(loop.value().local_endpoint().address().to_string(), "127.0.0.1");
  // 10.255.255.1 is never routed to here; a connect of UDP sends nothing.
  auto other = open_socket(ex, SocketAddress::v4({10, 255, 255, 1}, 5351));
  // A host without a matching route cannot open this socket, which says nothing about the bind
  // rule, so the test is skipped rather than failed.
  if (!other.ok()) GTEST_SKIP() << "no IPv4 route to 10.0.0.0/8 here: " << other.error();
  EXPECT_NE(other.value().local_endpoint().address().to_string(), "127.0.0.1");
}

TEST(PcpMapTest, Ipv6GatewayIsRefusedWithTheSystemText) {
  // The socket is IPv4 (the client address must be IPv4): the connect fails
  // at once with the system's words, nothing is sent and nothing waits.
  const auto start = Clock::now();
  const auto r = pmp_test_run(pcp_map(SocketAddress::loopback_v6(5351), kPmpTestNonce, 7200, 21116, {0, 0, 0, 0}, 21116));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PmpError::Kind::Other);
  // Only checked for being non-empty, since the wording belongs to the operating system.
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(PcpMapTest, CancelledCallClosesItsSocket) {
  FakeUdpServer gw([](const std::string&, std::size_t) { return std::vector<std::string>{}; });
  // This coroutine does capture by reference, which works because the lambda is a named local that
  // outlives the blocking run below.
  auto task = [&]() -> runtime::Task<bool> {
    auto mapping = pcp_map(pmp_test_gw(gw.port()), kPmpTestNonce, 7200, 21116, {0, 0, 0, 0}, 21116);
    auto sleeping = runtime::system_clock().sleep_for(100ms);
    // The sleep ends at 100 ms, before the resend due at 250 ms, so the mapping call loses while
    // it is still waiting in its first try. Index 1 is the sleep.
    auto r = co_await runtime::race(std::move(mapping), std::move(sleeping));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(pmp_test_run(task()));
  ASSERT_EQ(gw.requests().size(), 1u);
  // The second look comes about 500 ms after the start. A call that was still alive would have
  // sent again at about 250 ms and raised the count to 2.
  std::this_thread::sleep_for(400ms);  // past the second try's send
  EXPECT_EQ(gw.requests().size(), 1u);
}

// NAT-PMP: the mapping answer (16 bytes) and the address answer (12 bytes).
std::string pmp_test_nat_map_answer(const std::string& q, std::uint16_t result = 0, int internal = -1,
                                    std::uint32_t lifetime = 7200) {
  // Byte 0 stays zero as the protocol version.
  std::string out(16, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  // 128 plus opcode 1, the answer to a mapping request.
  o[1] = 129;
  store_be<std::uint16_t>(&o[2], result);
  // The request holds its internal port at offset 4, already big-endian, so the two bytes are
  // copied unchanged.
  if (internal < 0) std::memcpy(&o[8], q.data() + 4, 2);
  if (internal >= 0) store_be<std::uint16_t>(&o[8], static_cast<std::uint16_t>(internal));
  // Differs from the 21116 asked for in the table, so the reported port must come from the answer.
  store_be<std::uint16_t>(&o[10], 40001);
  store_be<std::uint32_t>(&o[12], lifetime);
  return out;
}
std::string pmp_test_nat_addr_answer(std::uint16_t result = 0) {
  std::string out(12, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  o[1] = 128;
  store_be<std::uint16_t>(&o[2], result);
  o[8] = 198, o[9] = 51, o[10] = 100, o[11] = 4;
  return out;
}

TEST(NatPmpMapTest, Table) {
  struct NatCase {
    const char* name;
    std::uint32_t lifetime;
    std::function<std::vector<std::string>(const std::string&)> answers;
    std::string want;
    // Sizes tell the exchanges apart: 12 bytes is a mapping request, 2 bytes an address request.
    // {12, 2, 2, 2} means the mapping was answered at once and the address was asked for three
    // times.
    std::vector<std::size_t> want_sizes;  // of the requests seen
  };
  auto by_kind = [](std::function<std::vector<std::string>(const std::string&)> map,
                    std::function<std::vector<std::string>()> addr) {
    // Copies both functions, because the parameters of by_kind are gone by the time the script is
    // called.
    return [=](const std::string& q) { return q.size() == 12 ? map(q) : addr(); };
  };
  const std::vector<NatCase> cases = {
      {"map then address", 7200,
       by_kind([](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q)}; },
               [] { return std::vector{pmp_test_nat_addr_answer()}; }),
       "ok 198.51.100.4:40001 7200", {12, 2}},
      {"refused 3", 7200, [](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q, 3)}; },
       "refused (result 3)", {12}},
      {"address refused", 7200,
       by_kind([](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q)}; },
               [] { return std::vector{pmp_test_nat_addr_answer(4)}; }),
       "refused (result 4)", {12, 2}},
      {"delete: one request per try, no address exchange", 0,
       [](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q, 0, -1, 0)}; }, "ok 0.0.0.0:0 0", {12}},
      {"address silent", 7200,
       by_kind([](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q)}; },
               [] { return std::vector<std::string>{}; }),
       "no answer", {12, 2, 2, 2}},
      {"other internal port ignored", 7200,
       [](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q, 0, 9)}; }, "no answer", {12, 12, 12}},
      {"short address answer ignored", 7200,
       by_kind([](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q)}; },
               [] { return std::vector{pmp_test_nat_addr_answer().substr(0, 11)}; }),
       "no answer", {12, 2, 2, 2}},
      {"15-byte mapping answer ignored", 7200,
       [](const std::string& q) { return std::vector{pmp_test_nat_map_answer(q).substr(0, 15)}; }, "no answer",
       {12, 12, 12}},
      {"delete unanswered", 0, [](const std::string&) { return std::vector<std::string>{}; }, "no answer",
       {12, 12, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpServer gw([&](const std::string& q, std::size_t) { return c.answers(q); });
    // A delete passes 0 as the last port as well as a zero lifetime.
    const auto r = pmp_test_run(nat_pmp_map(pmp_test_gw(gw.port()), c.lifetime, 21116, c.lifetime ? 21116 : 0));
    EXPECT_EQ(pmp_test_describe(r), c.want);
    std::vector<std::size_t> sizes;
    for (const auto& q : gw.requests()) sizes.push_back(q.bytes.size());
    EXPECT_EQ(sizes, c.want_sizes);
  }
}

TEST(NatPmpMapTest, RequestBytes) {
  FakeUdpServer gw([](const std::string& q, std::size_t) {
    return q.size() == 12 ? std::vector{pmp_test_nat_map_answer(q)} : std::vector{pmp_test_nat_addr_answer()};
  });
  ASSERT_TRUE(pmp_test_run(nat_pmp_map(pmp_test_gw(gw.port()), 7200, 0x1234, 0x5678)).ok());
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Version 0, opcode 1, two reserved bytes, the two ports and the lifetime 7200 (0x1C20), all
  // big-endian. Distinct ports would expose a swap.
  EXPECT_EQ(reqs[0].bytes, std::string("\0\x01\0\0\x12\x34\x56\x78\0\0\x1C\x20", 12));
  EXPECT_EQ(reqs[1].bytes, std::string("\0\0", 2));
}

}  // namespace
}  // namespace kestrune::core::portmap::pmp
