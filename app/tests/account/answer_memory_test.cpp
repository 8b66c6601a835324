// A 9 MiB answer fails without this process's memory growing by it. The
// stand-in runs as its own program, so the only copy of the answer here is
// what the client keeps; the peak resident size of this process is reset
// before each call and read after it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "common/testing/child.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
constexpr std::size_t kAnswerBytes = 9u << 20;
constexpr std::size_t kMiB = 1u << 20;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); none when unreadable.
std::optional<std::size_t> status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  const std::string want = std::string(field) + ":";
  while (in >> key) {
    if (key == want) {
      std::size_t kib = 0;
      if (!(in >> kib)) return std::nullopt;
      return kib * 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Sets the peak resident size back to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

class AnswerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!reset_peak() || !status_bytes("VmHWM") || !status_bytes("VmRSS"))
      GTEST_SKIP() << "this kernel lets the process neither read nor reset its peak resident size "
                      "(/proc/self/status VmHWM, /proc/self/clear_refs)";
    dir_ = app::testing::test_dir();
    standin_ = kestrune::testing::Child::spawn_reading(
        {KESTRUNE_ACCOUNT_STANDIN_PROGRAM, "--pki-dir", (dir_ / "pki").string(), "--answer", "GET", "/v1/ping", "0",
         "200", "json", "{}", "--answer", "GET", "/v1/sized", "0", "200", "size", std::to_string(kAnswerBytes),
         "--answer", "GET", "/v1/chunked", "0", "200", "size", std::to_string(kAnswerBytes), "--fault", "GET",
         "/v1/chunked", "0", "chunked"},
        {}, (dir_ / "standin.err").string());
    ASSERT_TRUE(standin_.running());
    const auto listening = standin_.read_line(kLimit);
    const auto ca = standin_.read_line(kLimit);
    ASSERT_TRUE(listening && ca) << app::testing::slurp(dir_ / "standin.err");
    ASSERT_EQ(listening->rfind("listening ", 0), 0u) << *listening;
    ASSERT_EQ(ca->rfind("ca ", 0), 0u) << *ca;
    base_ = listening->substr(10);
    ca_file_ = ca->substr(3);
  }
  void TearDown() override {
    standin_.stop();
    rt_.shutdown();
  }

  Result<json::Value, api::ApiError> get(api::ClientSlot& slot, std::string path) {
    auto done = std::make_shared<std::promise<Result<json::Value, api::ApiError>>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        core::runtime::executor(rt_),
        [&slot, done, base = base_, path = std::move(path)]() -> core::runtime::Task<void> {
          done->set_value(co_await api::call(slot, "GET", base, path, std::nullopt, std::nullopt));
        },
        boost::asio::detached);
    if (f.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("the call did not end in time");
    return f.get();
  }

  std::filesystem::path dir_;
  kestrune::testing::Child standin_;
  std::string base_;
  std::string ca_file_;
  core::runtime::Runtime rt_{2, 1};
};

TEST_F(AnswerMemory, ANineMebibyteAnswerFailsWithoutTheProcessGrowingByIt) {
  api::ClientSlot slot(app::testing::env_of({{std::string(api::kAccountCaFileEnv), ca_file_}}));
  // The client, its TLS context and the code it runs are in place before anything is measured.
  auto warm = get(slot, "/v1/ping");
  ASSERT_TRUE(warm.ok()) << api::error_text(warm.error());

  struct Case {
    const char* path;
    // The sized answer is refused at its header; the chunked one can only be
    // refused once more than the limit came, which may be held until then.
    std::size_t peak_bound;
  };
  for (const Case& c : {Case{"/v1/sized", 1 * kMiB}, Case{"/v1/chunked", api::kMaxBodyBytes + kMiB / 2}}) {
    ASSERT_TRUE(reset_peak());
    const std::size_t before = *status_bytes("VmRSS");
    auto r = get(slot, c.path);
    const std::size_t peak = *status_bytes("VmHWM");
    const std::size_t after = *status_bytes("VmRSS");
    ASSERT_FALSE(r.ok()) << c.path;
    const auto* t = std::get_if<api::Transport>(&r.error());
    ASSERT_NE(t, nullptr) << c.path;
    EXPECT_NE(t->text.find("8 MiB"), std::string::npos) << c.path << ": " << t->text;
    const std::size_t grown = peak > before ? peak - before : 0;
    EXPECT_LT(grown, c.peak_bound) << c.path << ": the peak grew by " << grown << " bytes";
    EXPECT_LT(grown, kAnswerBytes) << c.path;
    // Nothing of it is kept after the failure.
    EXPECT_LT(after > before ? after - before : 0, kMiB) << c.path;
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing
