// TLS as real clients see it: Python's ssl module and the tests' Beast client
// verify the stand-in against its ca.pem; the scripted certificate modes,
// plain http and the stalled handshake.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

// Connects with Python's default verifying context (ca.pem only) and prints
// "ok <version> <status line>" or "fail <reason>".
constexpr std::string_view kProbe = R"(import socket, ssl, sys
host, port, ca, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
try:
    raw = socket.create_connection((host, port), timeout=5)
    if mode == "plain":
        raw.sendall(b"GET /v1/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        print("ok plain " + raw.recv(4096).decode().split("\r\n")[0])
        sys.exit(0)
    ctx = ssl.create_default_context(cafile=ca if ca != "-" else None)
    if ca == "-":
        ctx.load_default_certs()
    if mode == "tls1.1":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    if mode == "tls1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if mode == "stall":
        raw.settimeout(1.5)
    tls = ctx.wrap_socket(raw, server_hostname=host)
    tls.sendall(b"GET /v1/proof/challenge HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    print("ok " + tls.version() + " " + tls.recv(4096).decode().split("\r\n")[0])
except Exception as e:
    print("fail " + type(e).__name__ + " " + str(e))
)";

class Tls : public StandinTest {
 protected:
  void SetUp() override {
    if (std::string(KESTRUNE_PYTHON3).empty()) GTEST_SKIP() << "no system python3 for the TLS probes";
    StandinTest::SetUp();
  }

  std::string probe(const std::string& host, const std::string& mode, const std::string& ca = {}) {
    kestrune::testing::write_file(dir + "/probe.py", std::string(kProbe));
    const std::string out = dir + "/probe.out";
    // The outer limit of 10 seconds ends a script that hangs beyond its own socket timeouts. Each
    // run truncates probe.out through the redirect, so a line from an earlier probe cannot be read
    // as this one's.
    const std::string cmd = "timeout 10 " + std::string(KESTRUNE_PYTHON3) + " " + dir + "/probe.py " + host + " " +
                            std::to_string(standin->port()) + " " +
                            kestrune::testing::shell_quote(ca.empty() ? standin->ca_path().string() : ca) + " " + mode +
                            " > " + out + " 2> " + dir + "/probe.err";
    kestrune::testing::run_shell(cmd);
    std::string text = kestrune::testing::read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  void mode(TlsMode m) {
    // Edits the current script in place, so its other settings survive the switch.
    standin->update_script([m](Script& s) { s.tls = m; });
  }
};

TEST_F(Tls, TrustedCaReachesTheAddressAndTheName) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string out = probe(host, "verify");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // rest of the status line stays free.
    EXPECT_EQ(out.rfind("ok TLSv1.3 HTTP/1.1 200 OK", 0), 0u) << host << ": " << out;
  }
  EXPECT_EQ(probe("127.0.0.1", "tls1.2").rfind("ok TLSv1.2 HTTP/1.1 200", 0), 0u);
  // Only the prefix is compared, because the wording of a failed handshake depends on the local
  // TLS library.
  EXPECT_EQ(probe("127.0.0.1", "tls1.1").rfind("fail", 0), 0u);
  // A client that trusts only the system's CAs refuses the stand-in.
  EXPECT_NE(probe("127.0.0.1", "verify", "-").find("CERTIFICATE_VERIFY_FAILED"), std::string::npos);

  // The Beast client too, and the server name it asked for is logged.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HttpClient c(client_options(host));
    const auto r = c.request("GET", "/v1/proof/challenge");
    ASSERT_TRUE(r.ok()) << host << ": " << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(last("/v1/proof/challenge").server_name, host == "localhost" ? "localhost" : "");
  }
  ClientOptions untrusting = client_options();
  // Verification stays on with no CA to trust, so connect() must fail while checking the chain.
  untrusting.ca_file.clear();
  HttpClient refuses(untrusting);
  const auto refused = refuses.connect();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
}

TEST_F(Tls, CertificateModesFailVerification) {
  struct Case {
    TlsMode mode;
    std::string host;
    std::string reason;
  };
  // WrongName runs with both hosts because addresses and DNS names are matched separately and give
  // different reasons.
  const std::vector<Case> cases = {
      {TlsMode::WrongName, "127.0.0.1", "IP address mismatch"},
      {TlsMode::WrongName, "localhost", "Hostname mismatch"},
      {TlsMode::Expired, "127.0.0.1", "certificate has expired"},
      {TlsMode::OtherCa, "127.0.0.1", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    const std::string out = probe(c.host, "verify");
    EXPECT_EQ(out.rfind("fail SSLCertVerificationError", 0), 0u) << tls_mode_name(c.mode) << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << tls_mode_name(c.mode) << ": " << out;
    HttpClient beast(client_options(c.host));
    EXPECT_FALSE(beast.connect().ok()) << tls_mode_name(c.mode);
  }
  // Without verification the certificates are served all the same.
  ClientOptions lax = client_options();
  // The server is still in the loop's last mode, OtherCa. Connecting now shows that the failures
  // above came from the client's check and not from a server that stopped answering.
  lax.verify = false;
  HttpClient unverified(lax);
  EXPECT_TRUE(unverified.connect().ok());
  // Going back to Normal without a restart must satisfy the same ca.pem again.
  mode(TlsMode::Normal);
  EXPECT_EQ(probe("127.0.0.1", "verify").rfind("ok", 0), 0u);
}

TEST_F(Tls, PlainHttpAndTheStalledHandshake) {
  mode(TlsMode::Plain);
  // The unknown path makes the 404 an answer of the HTTP layer itself, reached without any
  // handshake.
  EXPECT_EQ(probe("127.0.0.1", "plain"), "ok plain HTTP/1.1 404 Not Found");
  EXPECT_FALSE(last("/v1/nowhere").tls);

  // In "stall" mode the script gives up after 1.5 seconds, well inside the outer 10, so it prints
  // the timeout itself instead of being killed silently.
  mode(TlsMode::Stall);
  const std::string out = probe("127.0.0.1", "stall");
  EXPECT_EQ(out.rfind("fail", 0), 0u) << out;
  EXPECT_NE(out.find("timed out"), std::string::npos) << out;
  EXPECT_EQ(standin->counters().tls_handshakes, 0u);
}

TEST_F(Tls, PlainHttpFromTheStart) {
  Options o;
  o.plain_http = true;
  start(std::move(o));
  EXPECT_EQ(standin->base_url(), "http://127.0.0.1:" + std::to_string(standin->port()));
  EXPECT_EQ(probe("127.0.0.1", "plain"), "ok plain HTTP/1.1 404 Not Found");
}

TEST_F(Tls, ListensOnIpv6Loopback) {
  Options o;
  o.listen = platform::IpEndpoint{platform::IpAddress::loopback_v6(), 0};
  // Created by hand instead of through start(), which would report a failed create as a test
  // failure. A machine without IPv6 must skip here.
  standin.reset();
  o.pki_dir = dir + "/pki6";
  o.clock = &clock;
  auto created = AccountStandin::create(std::move(o));
  if (!created.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << created.error();
  standin = std::move(created).value();
  standin->start();
  EXPECT_EQ(standin->base_url(), "https://[::1]:" + std::to_string(standin->port()));
  // The probe in the message runs only when the check fails, so the text shown comes from a second
  // connection.
  EXPECT_EQ(probe("::1", "verify").rfind("ok TLSv1.3 HTTP/1.1 200", 0), 0u) << probe("::1", "verify");
}

TEST(AccountStandinListen, RefusesEveryAddressButLoopback) {
  const std::string dir = kestrune::testing::scratch_dir("account-standin/Listen");
  // Besides private addresses, the list holds both wildcards and an IPv4-mapped form of an outside
  // address, so the mapped form must be judged by the IPv4 address inside it.
  for (const char* text : {"10.1.2.3", "0.0.0.0", "::", "192.168.1.1", "::ffff:10.0.0.1"}) {
    Options o;
    o.listen = platform::IpEndpoint{*platform::IpAddress::parse(text), 0};
    o.pki_dir = dir + "/pki";
    const auto created = AccountStandin::create(std::move(o));
    ASSERT_FALSE(created.ok()) << text;
    EXPECT_EQ(created.error(), kNotLoopbackText) << text;
  }
  for (const char* text : {"127.0.0.2", "::ffff:127.0.0.1"}) {
    Options o;
    o.listen = platform::IpEndpoint{*platform::IpAddress::parse(text), 0};
    o.pki_dir = dir + "/pki";
    const auto created = AccountStandin::create(std::move(o));
    EXPECT_TRUE(created.ok()) << text << ": " << (created.ok() ? "" : created.error());
  }
}

TEST(AccountStandinPki, OnlyTheCaCertificateIsWrittenIntoAPrivateFolder) {
  const std::string dir = kestrune::testing::scratch_dir("account-standin/Pki");
  Options o;
  // Neither "made" nor "pki" exists yet, so create() has to make the parent too.
  o.pki_dir = dir + "/made/pki";
  auto created = AccountStandin::create(std::move(o));
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(platform::mode_of(dir + "/made/pki").value_or(0), 0700u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/made/pki")) names.push_back(e.path().filename());
  // Comparing the whole list makes any additional file, such as a stored key, fail the test.
  EXPECT_EQ(names, std::vector<std::string>{"ca.pem"});
  const std::string pem = kestrune::testing::read_file((*created)->ca_path());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);

  // A folder that anybody may write to is not taken over.
  kestrune::testing::run_shell("mkdir -p " + dir + "/shared && chmod 1777 " + dir + "/shared");
  Options shared;
  shared.pki_dir = dir + "/shared";
  const auto refused = AccountStandin::create(std::move(shared));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("anybody may write to"), std::string::npos) << refused.error();
  // The mask drops the sticky bit, so 1777 compares as 0777: the refusal left the folder's
  // permissions as they were.
  EXPECT_EQ(platform::mode_of(dir + "/shared").value_or(0) & 0777, 0777u);
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
