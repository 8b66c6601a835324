// The test client as the installed application, against a stand-in service
// that serves both pipes with the real framing, checks and reply table.

#include <gtest/gtest.h>

#include <regex>

#include "kestrune-desktop-helper/pipe/connect.hpp"
#include "kestrune-desktop-helper/security/checks.hpp"
#include "support/installation.hpp"

namespace kestrune::desktop_helper {
namespace {

using testing::Child;
using testing::Installation;
using testing::run;

// Runs the client program as a child process against a service child process and compares what the
// two print. A test first starts the service and waits for its ready line, then runs the client to
// its end with the requests as arguments. The client's exit code and output show the answers; the
// service's own output tells why a worker ended or a client was dropped.
const std::string kCaptureStart =
    R"({"op":"capture_start","width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,"dest":"rtp://127.0.0.1:5004",)"
    R"("codec":"h264","output_idx":0,"low_latency":true,"intra_refresh":false,"draw_mouse":true})";

class HelperClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no service is started without root.
    if (!testing::running_as_root()) {
      GTEST_SKIP() << "needs root: the service side trusts only an elevated client of a root-owned installation";
    }
  }

  // Starts the stand-in service and waits until it serves.
  std::unique_ptr<Child> start_service(const std::filesystem::path& image) {
    auto service = std::make_unique<Child>(std::vector<std::string>{image.string(), "serve"}, inst_.env());
    // A fatal ASSERT cannot be used in a function that returns a value, so a service that fails to
    // start is recorded and the test goes on.
    EXPECT_EQ(service->read_line(), "ready");
    return service;
  }

  // The requests become the arguments after the image, in the order given. Passing an empty env
  // leaves out DISPLAY, which is how a test gets a client outside a user session.
  testing::Outcome client(const std::vector<std::string>& requests, std::vector<std::string> env = {"DISPLAY=:7"}) {
    std::vector<std::string> argv = {inst_.app().string()};
    argv.insert(argv.end(), requests.begin(), requests.end());
    return run(argv, inst_.env(env));
  }

  Installation inst_{KESTRUNE_HELPER_PROBE, KESTRUNE_HELPER_CLIENT};
};

TEST_F(HelperClient, ACaptureConversation) {
  auto service = start_service(inst_.service());
  const auto r = client({R"({"op":"state"})", kCaptureStart, R"({"op":"state"})", R"({"op":"set_bitrate","kbps":5000})",
                         "sleep:1", R"({"op":"request_idr"})"});
  EXPECT_EQ(r.code, 0) << r.out;
  // The 32 hex digits of the endpoint are not known beforehand, hence a pattern. The first state
  // gets a plain ok, the one after capture_start gets the capture's figures, and sleep:1 adds no
  // line.
  const std::regex expected(
      "endpoint \\\\\\\\\\.\\\\pipe\\\\Kestrune\\.Desktop\\.[0-9a-f]{32} " + std::to_string(service->pid()) + "\n" +
      R"(\{"r":"ok"\}
\{"r":"ok"\}
\{"r":"state","output":0,"build_gen":1,"encode_us":0,"alive":true\}
\{"r":"ok"\}
\{"r":"ok"\}
)");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  // The client's end closing ends the worker's read at once.
  EXPECT_EQ(service->read_all(), "worker: Broken pipe (os error 32)\n");
  EXPECT_EQ(service->wait(), 0);
}

TEST_F(HelperClient, AnInputConversationIsNotAnswered) {
  auto service = start_service(inst_.service());
  // Of these five requests state alone gets an answer. capture_start comes last because it ends
  // the worker here.
  const auto r = client({R"({"op":"pointer","x":0.5,"y":0.5})", R"({"op":"key","code":30,"down":true})",
                         R"({"op":"state"})", R"({"op":"flush_held"})", kCaptureStart});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\n{\"r\":\"ok\"}\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << "the endpoint and one answer to state: " << r.out;
  EXPECT_EQ(service->read_all(), "worker: ended by capture_start\n");
}

TEST_F(HelperClient, AnInvalidRequestEndsTheConnection) {
  auto service = start_service(inst_.service());
  // The answered state first: a client gone before the worker took its
  // connection would be let go unread.
  const auto r = client({R"({"op":"state"})", R"({"op":"set_monitor","rect":[0,0,0,0,0,0,0,0]})"});
  // The client has its answer to state and exits with 0, so the refusal has to be looked for in
  // the service's output.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(service->read_all(), "worker: invalid set_monitor\n");
}

TEST_F(HelperClient, TheServiceDropsAClientOutsideAUserSession) {
  auto service = start_service(inst_.service());
  const auto r = client({R"({"op":"state"})"}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "error: Broken pipe (os error 32)\n");
  // The client learns no more than that the pipe broke; the reason is printed on the service's
  // side.
  EXPECT_EQ(service->read_line(), "dropped: " + std::string(security::kUnexpectedApp));
}

TEST_F(HelperClient, TheAppRefusesAServiceFromAnotherFolder) {
  const auto elsewhere = inst_.root() / "other" / "kestrune-service";
  // The file name stays kestrune-service, so the folder is what sets this service apart.
  Installation::place(KESTRUNE_HELPER_PROBE, elsewhere);
  auto service = start_service(elsewhere);
  const auto r = client({R"({"op":"state"})"});
  EXPECT_EQ(r.code, 1);
  // The error is the whole output: the refusal comes before an endpoint line is printed.
  EXPECT_EQ(r.out, "error: " + std::string(security::kUntrustedService) + "\n");
}

TEST_F(HelperClient, ARequestThatIsNoRequest) {
  auto service = start_service(inst_.service());
  // Operation names are case-sensitive: "State" is not "state".
  const auto r = client({R"({"op":"State"})"});
  EXPECT_EQ(r.code, 1);
  // Steps past the first line and compares the start of the second. Without a newline, npos + 1
  // wraps to 0 and the comparison starts at the first character.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 7), "error: ") << r.out;
}

}  // namespace
}  // namespace kestrune::desktop_helper
