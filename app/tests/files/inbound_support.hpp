#pragma once
// A receiving table in a test folder of its own: a clock the test moves, the
// transfer folder under a private KESTRUNE_HOME, and helpers to push chunks
// and wait, bounded, for writer threads to end.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/files/inbound_transfers.hpp"
#include "app/files/transfer_dir.hpp"
#include "platform/sim/clock.hpp"
#include "support/env.hpp"

namespace kestrune::app::files::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` for up to `limit`; true once it holds.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline ChunkBuffer bytes_of(std::string_view text) { return ChunkBuffer(text.begin(), text.end()); }

inline ChunkBuffer chunk_bytes(std::uint32_t index, std::size_t length) {
  ChunkBuffer b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>((index * 131 + i * 7) & 0xff);
  return b;
}

// Files in a folder whose names end with `suffix`.
inline std::vector<stdfs::path> files_ending(const stdfs::path& dir, std::string_view suffix) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Makes a writer thread wait before it takes each buffer until released.
class WriterGate {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock hold(mu_);
      ++waits_;
      changed_.notify_all();
      changed_.wait(hold, [&] { return open_; });
    };
  }
  void open() {
    std::scoped_lock hold(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_for_writer() {
    std::unique_lock hold(mu_);
    return changed_.wait_for(hold, 10s, [&] { return waits_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waits_ = 0;
};

struct ReceiveHome {
  stdfs::path root;
  core::fs::EnvLookup env;
  std::shared_ptr<private_tmp::Folder> folder;
  platform::sim::ManualClock clock;

  explicit ReceiveHome(stdfs::path at = app::testing::test_dir())
      : root(at),
        env(app::testing::env_of({{"KESTRUNE_HOME", root.string()}})),
        folder(std::make_shared<private_tmp::Folder>(transfer_place(), env)) {}

  stdfs::path transfer_dir() const { return *core::fs::local_data_dir(env) / kTransferFolderName; }
  std::vector<stdfs::path> spools() const { return files_ending(transfer_dir(), ".part"); }

  InboundTransfers table(std::function<void()> before_take = {}) {
    InboundTransfers t;
    t.clock = &clock;
    t.spool.folder = folder;
    t.spool.before_take = std::move(before_take);
    return t;
  }
};

// The counters every test expects to find at rest once writers are gone.
inline bool counters_at_rest() {
  auto& c = inbound_counters();
  return c.live.load() == 0 && c.chunks.load() == 0 && c.bytes.load() == 0 && c.queued.load() == 0;
}

}  // namespace kestrune::app::files::testing
