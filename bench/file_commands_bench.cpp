// A 64 MiB file of the home folder sent to the host through the page's
// send_file_path command (the dispatcher, the path checks, the audit entry)
// beside file_send::send_path of the same file on the same kind of session:
// a data queue drained by a receiver that acknowledges every chunk.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/file_send/send.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/files_host.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace app = kestrune::app;
namespace runtime = kestrune::core::runtime;
namespace wire = kestrune::core::service::wire;
namespace stdfs = std::filesystem;

// 67,108,864 bytes, a whole number of the 1 MiB blocks the file is written in.
constexpr std::uint64_t kFileBytes = 64ull << 20;
constexpr std::uint64_t kPlayId = 1;
constexpr double kTarget = 0.90;

// The lookup keeps its own copy of the folder and answers HOME alone, so the real environment does
// not show through.
kestrune::core::fs::EnvLookup env_with_home(std::string home) {
  return [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

// One page call through the dispatcher; the answer's JSON text.
std::future<std::string> dispatch(app::commands::Dispatcher& dispatcher, const std::string& command, std::string args,
                                  std::shared_ptr<app::state::AppState> state) {
  // Shared because a promise cannot be copied, while the callback has to keep it alive after this
  // function returns.
  auto done = std::make_shared<std::promise<std::string>>();
  auto reply = done->get_future();
  app::commands::Invoke inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.state = std::move(state);
  // The success flag is dropped: an error's text reaches the caller the same way, which tells the
  // two apart by comparing with "null".
  inv.reply = app::commands::Responder(command, [done](bool, std::string json) { done->set_value(std::move(json)); });
  // A refused call still gets a text, so the benchmark reports it as failed.
  if (!dispatcher.dispatch(std::move(inv))) done->set_value("not dispatched");
  return reply;
}

// The session, queue and receiver that both benchmarks share. The runtime is the first member and
// so the last destroyed, after what runs on it.
struct Bench {
  runtime::Runtime rt{2, 1};
  stdfs::path home;
  std::shared_ptr<app::state::AppState> state = app::state::AppState::create(env_with_home(""));
  app::commands::Registry registry;
  // Optional because it can be built only once the constructor has filled the registry.
  std::optional<app::commands::Dispatcher> dispatcher;
  runtime::Sender<wire::DataMsg> tx;
  std::shared_ptr<app::testing::FilesHostSeen> seen = std::make_shared<app::testing::FilesHostSeen>();
  std::future<void> host;

  Bench() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/kestrune-file-commands-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    {
      // The inner scope closes the file, so all of it is written out before a benchmark reads it.
      std::ofstream out(home / "big.bin", std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
      for (std::uint64_t n = 0; n < kFileBytes; n += block.size()) out.write(block.data(), std::streamsize(block.size()));
    }
    app::shell::AppHandle handle;
    handle.env = env_with_home(home.string());
    app::session_cmds::register_session_commands(registry, handle);
    // The dispatcher gets a copy of the registry, so the commands must be registered before this
    // line.
    dispatcher.emplace(std::make_shared<const app::commands::Registry>(registry), runtime::executor(rt), &rt);
    auto [t, rx] = runtime::make_channel<wire::DataMsg>(app::play::kDataQueueCapacity);
    tx = t;
    auto session = std::make_shared<app::play::PlaySession>();
    // The same queue as tx, so the command and the direct send feed one receiver.
    session->data_queue = t;
    // The key has to match the "id":1 in the command's arguments.
    state->sessions->with([&](app::state::ViewerSessions& s) { s[kPlayId] = std::move(session); });
    // Set before files_host starts, since the coroutine shares this object from then on.
    seen->keep_chunks = false;
    host = asio::co_spawn(asio::make_strand(runtime::executor(rt)), app::testing::files_host(std::move(rx), t, seen),
                          asio::use_future);
  }
  ~Bench() {
    // The order matters: the sessions give up their senders, the queue closes, and the receiver is
    // waited for while the runtime still has threads to run it. Only then does the runtime stop.
    state->sessions->with([&](app::state::ViewerSessions& s) { s.clear(); });
    tx.close();
    host.wait();
    rt.shutdown();
    std::error_code ec;
    // The error_code form does not throw on a file system error, as a destructor must not.
    stdfs::remove_all(home, ec);
  }
};

Bench& bench() {
  // Built at first use, so the 64 MiB file is written once for all rounds.
  static Bench b;
  return b;
}

void BM_SendFilePathCommand(benchmark::State& st) {
  auto& b = bench();
  for (auto _ : st) {
    auto reply = dispatch(*b.dispatcher, "send_file_path", R"({"id":1,"path":"big.bin"})", b.state);
    // Waiting here makes one iteration one whole command, with no two sends overlapping.
    if (reply.get() != "null") st.SkipWithError("the command failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

void BM_SendPathDirect(benchmark::State& st) {
  auto& b = bench();
  for (auto _ : st) {
    // Skips the dispatcher and names the file by its full path; the sender and the queue are the
    // ones behind the command.
    auto f = asio::co_spawn(runtime::executor(b.rt), kestrune::app::file_send::send_path(b.tx, b.home / "big.bin"),
                            asio::use_future);
    if (!f.get()) st.SkipWithError("the send failed");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kFileBytes));
}

}  // namespace

int main(int argc, char** argv) {
  const auto ns = kestrune::bench::run_alternating(
      argc, argv, {{"send_path", BM_SendPathDirect}, {"send_file_path", BM_SendFilePathCommand}}, 3, 0.5);
  // The labels must equal those given to run_alternating, as the results are found by name.
  kestrune::bench::print_ratios({{"send_file_path 64 MiB", "send_path", "send_file_path", kTarget}}, ns);
  return 0;
}
