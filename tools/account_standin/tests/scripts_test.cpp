// The account's saved scripts and their runs: the checks and texts of the
// answers, and a run carried out as a command on each device's link, its
// result frame read back, and a device that never answers.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

class Scripts : public StandinTest {
 protected:
  // A device of the account with shell commands on or off.
  std::string sc_device(const std::string& token, std::uint8_t seed, bool shell, const std::string& name) {
    // The seed picks the identity, and the proof below is made with that same identity. The tests
    // give each device a seed of its own.
    const Identity id(seed);
    json::Value body = device_body(id, name);
    body.set("proof", proof_for(id, kDeviceContext));
    const auto r = call("PUT", "/v1/devices/current", body, token);
    EXPECT_EQ(r.status, 200u) << r.body;
    const std::string device = text_at(*parse(r.body).find("device"), "id");
    // Shell access is set by a second request because its path needs the device id, which the
    // registration answer supplies.
    json::Value change = json::Value::object();
    change.set("allow_shell", shell);
    EXPECT_EQ(call("PATCH", "/v1/devices/" + device, change, token).status, 200u);
    return device;
  }
  std::string sc_log_in(const std::string& email) {
    json::Value body = json::Value::object();
    body.set("email", email);
    // Must be the password the account was created with, so this works for accounts made by
    // sign_up and would fail for one with another password.
    body.set("password", "pass-1");
    const auto r = call("POST", "/v1/auth/login", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return text_at(parse(r.body), "token");
  }
  // Returns null when the link cannot be opened, so callers assert on the pointer before using it.
  std::unique_ptr<LinkClient> sc_link(const std::string& token) {
    auto link = LinkClient::open(client_options(), token);
    EXPECT_TRUE(link.ok());
    if (!link.ok()) return nullptr;
    // The welcome is taken off here so that the first read by a caller is a frame pushed later.
    EXPECT_TRUE(link.value()->read());  // the welcome
    return std::move(link).value();
  }
  // The next command frame on the link, past any other frame pushed meanwhile.
  static json::Value sc_command(LinkClient& link) {
    // The limit of 16 keeps a link that pushes other frames without end from hanging the test. A
    // read that yields nothing ends the search early. Either way the failure is recorded and an
    // empty object is returned.
    for (int i = 0; i < 16; ++i) {
      const auto f = link.read();
      if (!f) break;
      json::Value v = parse(f->data);
      if (f->kind == FrameKind::Text && text_at(v, "type") == "command") return v;
    }
    ADD_FAILURE() << "no command frame";
    return json::Value::object();
  }
  json::Value sc_run(const std::string& token, const std::string& id) {
    const auto r = call("GET", "/v1/scripts/runs/" + id, std::string(), token);
    EXPECT_EQ(r.status, 200u) << r.body;
    // Returned by value on purpose: the parsed document is a temporary, and a reference into it
    // would dangle once this statement ends.
    return *parse(r.body).find("run");
  }
  // The reference points into `run`, so the caller must keep that value alive while using it. That
  // is why the tests store sc_run's answer in a variable before taking results from it.
  static const json::Value& sc_result(const json::Value& run, const std::string& device) {
    for (const auto& r : *run.find("results")->if_array())
      if (text_at(r, "device_id") == device) return r;
    // Static, so that the reference returned after a failed search remains valid.
    static const json::Value none;
    ADD_FAILURE() << "no result for " << device;
    return none;
  }
};

TEST_F(Scripts, TheLibraryChecksNamesAndBodies) {
  const std::string token = sign_up("lib@example.com");
  struct Case {
    const char* method;
    const char* body;
    unsigned status;
    std::string_view detail;
  };
  // Each body has one thing wrong: no name, a blank name, a blank script and a script that is not
  // a string. In the raw literals `\n` and `\t` are JSON escapes, so the server sees real
  // whitespace and must still call the script empty.
  const Case cases[] = {
      {"POST", R"({"body":"echo 1"})", 422, kScriptNameText},
      {"POST", R"({"name":"  ","body":"echo 1"})", 422, kScriptNameText},
      {"POST", R"({"name":"a","body":" \n\t"})", 422, kScriptEmptyText},
      {"POST", R"({"name":"a","body":7})", 422, kScriptEmptyText},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, "/v1/scripts", std::string(c.body), token);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(text_at(parse(r.body), "detail"), c.detail) << c.body;
  }
  // The name has spaces around it, which the list must show trimmed. `zed` is also created before
  // `abc`, so finding `abc` first shows that the list is sorted by name and not by age.
  const auto made = call("POST", "/v1/scripts", std::string(R"({"name":" zed ","body":"echo z"})"), token);
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = text_at(*parse(made.body).find("script"), "id");
  ASSERT_EQ(call("POST", "/v1/scripts", std::string(R"({"name":"abc","body":"echo a"})"), token).status, 201u);
  const auto list = parse(call("GET", "/v1/scripts", std::string(), token).body);
  ASSERT_EQ(list.find("scripts")->if_array()->size(), 2u);
  EXPECT_EQ(text_at(list.find("scripts")->if_array()->at(0), "name"), "abc");
  EXPECT_EQ(text_at(list.find("scripts")->if_array()->at(1), "name"), "zed");
  // Another account sees none of them.
  EXPECT_EQ(parse(call("GET", "/v1/scripts", std::string(), sign_up("else@example.com")).body).find("scripts")->to_text(), "[]");

  // A refused change changes nothing, the name included.
  const auto bad = call("PATCH", "/v1/scripts/" + id, std::string(R"({"name":"new","body":""})"), token);
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(text_at(*parse(call("GET", "/v1/scripts/" + id, std::string(), token).body).find("script"), "name"), "zed");
  const auto ok = call("PATCH", "/v1/scripts/" + id, std::string(R"({"name":"new","body":"echo n"})"), token);
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(text_at(*parse(ok.body).find("script"), "body"), "echo n");
  EXPECT_EQ(call("DELETE", "/v1/scripts/" + id, std::string(), token).status, 204u);
  for (const char* m : {"GET", "PATCH", "DELETE"}) {
    const auto gone = call(m, "/v1/scripts/" + id, std::string("{}"), token);
    EXPECT_EQ(gone.status, 404u) << m;
    EXPECT_EQ(text_at(parse(gone.body), "detail"), kUnknownScriptText) << m;
  }
  // An unknown run has a text of its own, separate from that of an unknown script.
  EXPECT_EQ(text_at(parse(call("GET", "/v1/scripts/runs/nope", std::string(), token).body), "detail"), kUnknownRunText);
}

TEST_F(Scripts, ARunIsCheckedBeforeAnythingIsSent) {
  const std::string token = sign_up("checks@example.com");
  const std::string mine = sc_device(token, 0x51, true, "desk");
  const std::string theirs = sc_device(sign_up("other@example.com"), 0x52, true, "theirs");
  // The blank script comes with a good device, so the script alone is at fault. An empty device
  // list and a missing one get the same text. One foreign device spoils the whole request even
  // beside a device of the caller's own, and an entry that is no string is treated like a foreign
  // device.
  const struct {
    std::string body;
    std::string_view detail;
  } cases[] = {
      {R"({"body":"  ","devices":[")" + mine + R"("]})", kScriptEmptyText},
      {R"({"body":"true","devices":[]})", kNoRunDevicesText},
      {R"({"body":"true"})", kNoRunDevicesText},
      {R"({"body":"true","devices":[")" + mine + R"(",")" + theirs + R"("]})", kForeignRunDeviceText},
      {R"({"body":"true","devices":[5]})", kForeignRunDeviceText},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/v1/scripts/runs", c.body, token);
    EXPECT_EQ(r.status, 422u) << c.body;
    EXPECT_EQ(text_at(parse(r.body), "detail"), c.detail) << c.body;
  }
  // The refused requests must leave no run behind, not even one marked as failed.
  EXPECT_EQ(parse(call("GET", "/v1/scripts/runs", std::string(), token).body).find("runs")->to_text(), "[]");
}

TEST_F(Scripts, ARunGoesToEachDeviceAsACommandAndItsResultComesBack) {
  const std::string email = "run@example.com";
  const std::string first = sign_up(email);
  const std::string live = sc_device(first, 0x61, true, "live");
  // A fresh login for each further device, because registration goes to `/v1/devices/current` and
  // so acts on the device of the token in use.
  const std::string second = sc_log_in(email);
  const std::string off = sc_device(second, 0x62, false, "shell-off");
  const std::string third = sc_log_in(email);
  const std::string silent = sc_device(third, 0x63, true, "silent");
  const std::string fourth = sc_log_in(email);
  const std::string down = sc_device(fourth, 0x64, true, "down");
  // Just two of the four devices get a link. `down` has shell access but no link and will be
  // offline. `off` has neither, and must be reported as refused, so the shell setting is judged
  // before the connection.
  auto live_link = sc_link(first);
  auto silent_link = sc_link(third);
  ASSERT_TRUE(live_link && silent_link);

  // Longer than the 200 characters of a preview and with a newline inside, so that it can show
  // both that the command arrives whole and that the preview is cut.
  const std::string body = std::string(250, 'x') + "\necho hi";
  json::Value start = json::Value::object();
  start.set("name", " bar ");
  start.set("body", body);
  json::Value devices = json::Value::array();
  for (const auto& d : {live, off, silent, down}) devices.push_back(d);
  start.set("devices", std::move(devices));
  const auto started = call("POST", "/v1/scripts/runs", start, first);
  ASSERT_EQ(started.status, 201u) << started.body;
  const json::Value run = *parse(started.body).find("run");
  const std::string run_id = text_at(run, "id");
  EXPECT_EQ(text_at(run, "name"), "bar");
  // The request named no timeout, so this is the default. The same 60 must reach the device in the
  // command's arguments.
  EXPECT_EQ(run.find("timeout_seconds")->to_text(), "60");
  const struct {
    std::string device;
    const char* state;
    std::string_view error;
  } at_start[] = {
      {live, "running", ""},
      {off, "refused", kRunCommandsOffText},
      {silent, "running", ""},
      {down, "offline", kRunOfflineText},
  };
  for (const auto& c : at_start) {
    const auto& r = sc_result(run, c.device);
    EXPECT_EQ(text_at(r, "state"), c.state) << c.device;
    EXPECT_EQ(text_at(r, "error"), c.error) << c.device;
  }

  const json::Value frame = sc_command(*live_link);
  EXPECT_EQ(text_at(frame, "type"), "command");
  EXPECT_EQ(text_at(frame, "name"), "run_command");
  EXPECT_EQ(text_at(*frame.find("args"), "command"), body);
  EXPECT_EQ(frame.find("args")->find("timeout_seconds")->to_text(), "60");
  EXPECT_EQ(text_at(sc_command(*silent_link), "name"), "run_command");  // its own, never answered

  // A result with another id is not this run's.
  ASSERT_TRUE(live_link->send_text(R"({"type":"result","id":"other","ok":true,"data":{"exit_code":0}})"));
  json::Value answer = json::Value::object();
  answer.set("type", "result");
  answer.set("id", text_at(frame, "id"));
  answer.set("ok", true);
  json::Value data = json::Value::object();
  // The result says ok, meaning that the command ran, but a nonzero exit code must still turn the
  // state to `failed`.
  data.set("exit_code", 3);
  data.set("timed_out", false);
  data.set("stdout", "hi\n");
  data.set("stderr", "warn\n");
  answer.set("data", std::move(data));
  ASSERT_TRUE(live_link->send_text(answer.to_text()));
  ASSERT_TRUE(standin->wait_until([&] { return text_at(sc_result(sc_run(first, run_id), live), "state") != "running"; }, kWait));
  const json::Value after = sc_run(first, run_id);
  const auto& done = sc_result(after, live);
  EXPECT_EQ(text_at(done, "state"), "failed");
  EXPECT_EQ(done.find("exit_code")->to_text(), "3");
  EXPECT_EQ(text_at(done, "stdout"), "hi\n");
  EXPECT_EQ(text_at(done, "stderr"), "warn\n");
  EXPECT_EQ(text_at(sc_result(after, silent), "state"), "running");

  // The silent one fails once the limit and the grace have passed.
  clock.advance(std::chrono::seconds(60) + kRunAnswerGrace - 1s);
  EXPECT_EQ(text_at(sc_result(sc_run(first, run_id), silent), "state"), "running");
  clock.advance(1s);
  const json::Value ended = sc_run(first, run_id);
  const auto& late = sc_result(ended, silent);
  EXPECT_EQ(text_at(late, "state"), "failed");
  EXPECT_EQ(late.find("timed_out")->to_text(), "true");
  EXPECT_EQ(text_at(late, "error"), kRunNoAnswerText);

  const json::Value runs = parse(call("GET", "/v1/scripts/runs", std::string(), first).body);
  const json::Value& listed = runs.find("runs")->if_array()->at(0);
  EXPECT_EQ(text_at(listed, "preview"), body.substr(0, 200));
  // The two failures are the live device, with exit code 3, and the silent one, which ran out of
  // time. With one offline and one refused, all four devices are accounted for.
  EXPECT_EQ(listed.find("counts")->to_text(), R"({"running":0,"done":0,"failed":2,"offline":1,"refused":1})");
}

TEST_F(Scripts, AFailedCommandAndTheNewestTwentyRuns) {
  const std::string token = sign_up("many@example.com");
  const std::string device = sc_device(token, 0x71, true, "desk");
  auto link = sc_link(token);
  ASSERT_TRUE(link);
  std::string last_id;
  // One run more than the list holds. Runs 0 to 20 are started, so `echo 0` must drop out, leaving
  // `echo 20` first and `echo 1` at index 19.
  for (int i = 0; i < 21; ++i) {
    const auto r = call("POST", "/v1/scripts/runs", R"({"body":"echo )" + std::to_string(i) + R"(","devices":[")" + device + R"("],"timeout_seconds":30})", token);
    ASSERT_EQ(r.status, 201u) << r.body;
    last_id = text_at(*parse(r.body).find("run"), "id");
    // Read in every round, although just the last command is answered. Otherwise the frame read in
    // round 20 would belong to an earlier run and its id would not match last_id.
    const json::Value f = sc_command(*link);
    if (i == 20) {
      ASSERT_TRUE(f.find("args"));
      EXPECT_EQ(f.find("args")->find("timeout_seconds")->to_text(), "30");
      // A result with ok false has no exit code; its error text must come back in the device's
      // result, with the escaped quotes decoded.
      ASSERT_TRUE(link->send_text(R"({"type":"result","id":")" + text_at(f, "id") +
                                  R"(","ok":false,"error":"unknown command \"run_command\""})"));
    }
  }
  ASSERT_TRUE(standin->wait_until([&] { return text_at(sc_result(sc_run(token, last_id), device), "state") == "failed"; }, kWait));
  EXPECT_EQ(text_at(sc_result(sc_run(token, last_id), device), "error"), "unknown command \"run_command\"");
  const json::Value runs = parse(call("GET", "/v1/scripts/runs", std::string(), token).body);
  ASSERT_EQ(runs.find("runs")->if_array()->size(), 20u);
  EXPECT_EQ(text_at(runs.find("runs")->if_array()->at(0), "id"), last_id);
  EXPECT_EQ(text_at(runs.find("runs")->if_array()->at(0), "preview"), "echo 20");
  EXPECT_EQ(text_at(runs.find("runs")->if_array()->at(19), "preview"), "echo 1");
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
