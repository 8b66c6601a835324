// The program over the library, driven with curl: its flags, its two ready
// lines, a visitor port line for each tunnel made, its end on SIGTERM with
// its counters, and a log without secrets.

#include <gtest/gtest.h>

#include "common/testing/child.hpp"
#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::read_file;
using kestrune::testing::run_shell;
using kestrune::testing::shell_quote;
using Child = kestrune::testing::Child;

// The program's path comes first and each argument is passed on as one string with no shell in
// between, so a password with blanks or quotes needs no quoting here. What the program prints on
// stdout is read line by line through the returned child, while stderr goes to the named file for
// failure messages.
Child run_program(const std::vector<std::string>& args, const std::string& stderr_file) {
  std::vector<std::string> argv{KESTRUNE_ACCOUNT_STANDIN_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::spawn_reading(argv, {}, stderr_file);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp before a folder is made, and gtest then leaves out the test
    // body too.
    if (!kestrune::testing::have_program("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named after the running test, so the logs, keys and curl output of one test do
    // not mix with those of another.
    dir = kestrune::testing::scratch_dir(std::string("account-standin/Program.") + info->name());
  }

  // Starts the program and reads its two ready lines.
  void start(std::vector<std::string> args) {
    // A test may call this again after stopping the first child: child, base and ca_file are then
    // replaced by those of the new run.
    child = run_program(args, dir + "/stderr");
    ASSERT_TRUE(child.running());
    const auto listening = child.read_line(kWait);
    const auto ca = child.read_line(kWait);
    ASSERT_TRUE(listening && ca) << read_file(dir + "/stderr");
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    ASSERT_EQ(listening->rfind("listening ", 0), 0u) << *listening;
    ASSERT_EQ(ca->rfind("ca ", 0), 0u) << *ca;
    base = listening->substr(10);
    ca_file = ca->substr(3);
  }

  // curl's answer: the status, a newline, the body.
  std::string curl(const std::string& method, const std::string& path, const std::string& body = {},
                   const std::string& token = {}) {
    // The body goes to one file and the status code, which -w prints on stdout, to another, so the
    // two cannot run into each other before they are joined below.
    std::string cmd = "curl -sS --max-time 10 -o " + dir + "/body -w '%{http_code}' -X " + method;
    // With https, curl checks the program's certificate against the CA file the program named, so
    // each https call also tests that file. Plain http has no certificate to check.
    if (base.rfind("https", 0) == 0) cmd += " --cacert " + shell_quote(ca_file);
    // --data-binary sends the text unchanged, which the tests that compare body lengths depend on.
    // An empty body adds neither data nor a content type.
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + shell_quote(body);
    if (!token.empty()) cmd += " -H " + shell_quote("Authorization: Bearer " + token);
    cmd += " " + shell_quote(base + path) + " > " + dir + "/status 2> " + dir + "/curl.err";
    run_shell(cmd);
    // A status has three digits, so the first four characters are the status and its newline, as
    // in "200\n", and substr(4) is the body.
    return read_file(dir + "/status") + "\n" + read_file(dir + "/body");
  }

  std::string dir;
  Child child;
  std::string base;
  std::string ca_file;
};

// Each case must end by itself, without a signal, with exit code 2 and its text somewhere on
// stderr.
TEST_F(Program, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // In the third case neither file exists, so the clash of the two flags must be told even though
  // the first one could not be read either.
  const std::vector<Case> cases = {
      {{"--listen", "10.1.2.3:0"}, std::string(kNotLoopbackText)},
      {{"--no-such-setting", "1"}, "line 1: unknown setting `no-such-setting`"},
      {{"--server-secret", dir + "/a", "--write-server-secret", dir + "/b"}, "exclude each other"},
      {{"--server-secret", dir + "/missing"}, "cannot read"},
      {{"--script", dir + "/missing"}, "cannot read"},
      {{"--run-ms", "soon"}, "--run-ms needs a number"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A stderr file for each case, stderr.1 onwards, keeps the message of one case from satisfying
    // the next.
    const std::string errors = dir + "/stderr." + std::to_string(++n);
    Child program = run_program(c.args, errors);
    ASSERT_TRUE(program.running());
    ASSERT_TRUE(program.wait_exit(kWait)) << c.args[0];
    EXPECT_EQ(program.exit_code(), std::optional<int>(2)) << c.args[0];
    EXPECT_NE(read_file(errors).find(c.text), std::string::npos) << read_file(errors);
  }
}

// Four requests are made: a login, a sign-up and two device lists. The counters and the log are
// checked against that number at the end, so a request added here changes both.
TEST_F(Program, ServesUntilSigtermAndLogsWithoutSecrets) {
  start({"--pki-dir", dir + "/pki", "--log", dir + "/log.jsonl", "--account", "ada@example.com", "pw-ada",
         "name=Ada Lovelace"});
  EXPECT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
  EXPECT_EQ(ca_file, dir + "/pki/ca.pem");

  const std::string login = curl("POST", "/v1/auth/login", R"({"email":"ada@example.com","password":"pw-ada"})");
  ASSERT_EQ(login.substr(0, 4), "200\n") << login << read_file(dir + "/curl.err");
  const auto answer = parse(login.substr(4));
  EXPECT_EQ(text_at(*answer.find("user"), "name"), "Ada Lovelace");
  const std::string token = text_at(answer, "token");
  const std::string signup = curl("POST", "/v1/auth/signup", R"({"email":"new@example.com","password":"hunter22"})");
  ASSERT_EQ(signup.substr(0, 4), "200\n") << signup;
  const std::string new_token = text_at(parse(signup.substr(4)), "token");
  // The whole answer is compared: the token from the sign-up works at once, and a new account has
  // no devices.
  EXPECT_EQ(curl("GET", "/v1/devices", "", new_token), "200\n{\"devices\":[]}");
  EXPECT_EQ(curl("GET", "/v1/devices", "", "wrong").substr(0, 4), "401\n");

  child.stop(kWait);  // SIGTERM
  EXPECT_EQ(child.exit_code(), std::optional<int>(0));
  // start() already took the two ready lines and no tunnel was made, so the counters must be the
  // only line left.
  std::vector<std::string> rest;
  while (auto l = child.read_line(kWait)) rest.push_back(*l);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].rfind("connections ", 0), 0u) << rest[0];
  // The blanks on both sides keep 14 or 40 from passing as 4. The login and the sign-up make the 2
  // sign-ins; the refused token adds a request but no sign-in.
  EXPECT_NE(rest[0].find(" requests 4 "), std::string::npos) << rest[0];
  EXPECT_NE(rest[0].find(" sign_ins 2 "), std::string::npos) << rest[0];

  const std::string log = read_file(dir + "/log.jsonl");
  for (const std::string& secret : std::vector<std::string>{"pw-ada", "hunter22", token, new_token}) {
    // An empty text is found at position 0 of any log, so a missing token is caught here first,
    // where the cause is plain.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  std::size_t lines = 0;
  // Each line must be a JSON value of its own. The variable at stands on the start of a line and
  // then moves just past its newline, reaching log.size() after the last one.
  for (std::size_t at = 0; at < log.size();) {
    const auto nl = log.find('\n', at);
    const auto line = parse(log.substr(at, nl - at));
    for (const char* key : {"conn", "tls", "method", "path", "status", "proof", "body"})
      EXPECT_TRUE(line.find(key)) << key << " in " << log.substr(at, nl - at);
    at = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 4u);
  // A log that dropped these fields would also hold no secrets, so the masked forms must be
  // present.
  EXPECT_NE(log.find(R"("password":"***")"), std::string::npos);
  EXPECT_NE(log.find(R"(["Authorization","***"])"), std::string::npos);
}

// Each tunnel made gets its own visitor port, told once on a line of its own;
// with no tunnel socket open a visitor is let go.
TEST_F(Program, TellsEachTunnelsVisitorPort) {
  start({"--pki-dir", dir + "/pki", "--account", "tia@example.com", "pw-tia"});
  const std::string login = curl("POST", "/v1/auth/login", R"({"email":"tia@example.com","password":"pw-tia"})");
  ASSERT_EQ(login.substr(0, 4), "200\n") << login;
  const std::string token = text_at(parse(login.substr(4)), "token");
  std::vector<std::string> ports;
  for (const char* label : {"One", "Two"}) {
    const std::string made = curl("POST", "/v1/tunnels", std::string(R"({"label":")") + label + "\"}", token);
    ASSERT_EQ(made.substr(0, 4), "201\n") << made;
    const std::string id = text_at(*parse(made.substr(4)).find("tunnel"), "id");
    // The line is waited for, so it may arrive a little after the 201 answer.
    const auto line = child.read_line(kWait);
    ASSERT_TRUE(line) << read_file(dir + "/stderr");
    // The id from the answer is part of the expected start, which ties the port to this tunnel;
    // what follows the colon is the port.
    const std::string head = "visitor " + id + " 127.0.0.1:";
    ASSERT_EQ(line->rfind(head, 0), 0u) << *line;
    ports.push_back(line->substr(head.size()));
    // No tunnel socket: the visitor is closed without an answer, and nothing is logged.
    run_shell("curl -sS --max-time 10 http://127.0.0.1:" + ports.back() + "/ > /dev/null 2> " + dir + "/visit.err");
    const std::string refused = read_file(dir + "/visit.err");
    // curl's error 7 means it could not connect. Being cut off after connecting gives another
    // number, so only 7 is ruled out.
    EXPECT_EQ(refused.find("(7)"), std::string::npos) << "the port listens: " << refused;
    EXPECT_EQ(curl("GET", "/v1/tunnels/" + id + "/log", "", token), "200\n{\"requests\":[]}");
  }
  EXPECT_NE(ports[0], ports[1]);
  child.stop(kWait);
  std::vector<std::string> rest;
  while (auto l = child.read_line(kWait)) rest.push_back(*l);
  // Two ready lines and one line per tunnel have been read by now, which leaves the counters.
  ASSERT_EQ(rest.size(), 1u) << "no line again for a tunnel already told";
  EXPECT_EQ(rest[0].rfind("connections ", 0), 0u) << rest[0];
}

// A body that does not parse may hold a secret under no key the log knows:
// only its length is written. --account takes a password with blanks as it is.
TEST_F(Program, BodiesThatDoNotParseLeaveOnlyTheirLengthAndPasswordsKeepTheirBlanks) {
  start({"--pki-dir", dir + "/pki", "--log", dir + "/log.jsonl", "--account", "bo@example.com", "correct horse \"x\"",
         "name=Bo Peep"});
  // The text stops inside the password, before the closing quote and brace, so it is no JSON
  // although the key "password" can be read in it.
  const std::string cut = R"({"email":"bo@example.com","password":"cut-secret-1)";
  EXPECT_EQ(curl("POST", "/v1/auth/login", cut).substr(0, 4), "400\n");
  const std::string text = "token=plain-secret-2";
  EXPECT_EQ(curl("POST", "/v1/auth/login", text).substr(0, 4), "400\n");
  // The backslashes are JSON escapes: the password sent is correct horse "x", the same text the
  // flag was given.
  const std::string login = curl("POST", "/v1/auth/login", R"({"email":"bo@example.com","password":"correct horse \"x\""})");
  ASSERT_EQ(login.substr(0, 4), "200\n") << login;
  EXPECT_EQ(text_at(*parse(login.substr(4)).find("user"), "name"), "Bo Peep");
  child.stop(kWait);

  const std::string log = read_file(dir + "/log.jsonl");
  // Only the part before the quotes is searched for, since a JSON log would write the quotes
  // escaped and the full password would not match.
  for (const char* secret : {"cut-secret-1", "plain-secret-2", "correct horse"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  // The lengths are 50 for the cut JSON and 20 for the plain text.
  EXPECT_NE(log.find("\"body_length\":" + std::to_string(cut.size())), std::string::npos) << log;
  EXPECT_NE(log.find("\"body_length\":" + std::to_string(text.size())), std::string::npos) << log;
}

// --state-dir: the program stopped and started again on the same port is the
// same server; the CA file, the account and its session token all still work.
TEST_F(Program, AStateFolderKeepsTheServerAcrossARestart) {
  const std::string state = dir + "/state";
  start({"--state-dir", state});
  EXPECT_EQ(ca_file, state + "/ca.pem");
  const std::string port = base.substr(base.rfind(':') + 1);
  // The account is made by a request and not by a flag, so after the restart it can come only from
  // the state folder.
  const std::string signup = curl("POST", "/v1/auth/signup", R"({"email":"kept@example.com","password":"pw kept"})");
  ASSERT_EQ(signup.substr(0, 4), "200\n") << signup;
  const std::string token = text_at(parse(signup.substr(4)), "token");
  // The second run uses the same path, so the content is read now to compare it later.
  const std::string ca = read_file(ca_file);
  child.stop(kWait);
  EXPECT_EQ(child.exit_code(), std::optional<int>(0));

  // The first run has ended by now, so its port can be taken again.
  start({"--state-dir", state, "--port", port});
  EXPECT_EQ(base.substr(base.rfind(':') + 1), port);
  EXPECT_EQ(read_file(ca_file), ca);
  EXPECT_EQ(curl("GET", "/v1/devices", "", token), "200\n{\"devices\":[]}") << "the old token";
  EXPECT_EQ(curl("POST", "/v1/auth/login", R"({"email":"kept@example.com","password":"pw kept"})").substr(0, 4), "200\n");
  child.stop(kWait);
  EXPECT_TRUE(std::filesystem::exists(state + "/state.json")) << "the folder is the caller's and stays";
}

TEST_F(Program, ReadsTheServerSecretAndServesPlainHttp) {
  const Identity server(0x5a);
  // The blanks before the hex digits and the newline after them must not count as part of the
  // secret.
  kestrune::testing::write_file(dir + "/secret", "  " + to_hex(server.secret) + "\n");
  start({"--plain-http", "--server-secret", dir + "/secret", "--run-ms", "60000"});
  EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  const std::string c = curl("GET", "/v1/proof/challenge");
  ASSERT_EQ(c.substr(0, 4), "200\n") << c;
  // The program tells the public half of the pair whose secret it read, so a match shows that the
  // file was used.
  EXPECT_EQ(text_at(parse(c.substr(4)), "server_key"), server.public_hex());
  // Without --pki-dir the CA went to a private folder of its own, removed at the end.
  const std::string own = std::filesystem::path(ca_file).parent_path();
  // Mode 0700 lets only the owner in. It has to be read while the program runs, because the folder
  // is gone afterwards; value_or(0) turns an unreadable mode into a mismatch.
  EXPECT_EQ(platform::mode_of(own).value_or(0), 0700u);
  child.stop(kWait);
  EXPECT_EQ(child.exit_code(), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(own));
}

// No signal is sent: the program ends by its own timer after 200 ms, with the same exit code 0 as
// after SIGTERM.
TEST_F(Program, RunsForRunMs) {
  start({"--pki-dir", dir + "/pki", "--run-ms", "200"});
  ASSERT_TRUE(child.wait_exit(kWait));
  EXPECT_EQ(child.exit_code(), std::optional<int>(0));
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
