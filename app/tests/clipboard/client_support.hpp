#pragma once
// What the viewer's clipboard tests share: the scripted host's log of what
// the host and the pages saw, a key route that records the keys, an
// environment variable set for one test, and a take run to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/clipboard/client.hpp"
#include "app/files/transfer_dir.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::clipboard::client_support {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Everything the host and the pages saw, in order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> host;    // "offer <kind> paste=<0|1> text=<n>", "key <code> <0|1>"
  std::vector<std::string> events;  // "<event> <payload>"
  std::vector<wire::ClipOffer> offers;

  void add_host(std::string s) {
    std::scoped_lock l(mu);
    host.push_back(std::move(s));
    cv.notify_all();
  }
  void clear_events() {
    std::scoped_lock l(mu);
    events.clear();
  }
  void add_event(std::string s) {
    std::scoped_lock l(mu);
    events.push_back(std::move(s));
    cv.notify_all();
  }
  // Generous: the suite runs loaded and under sanitizers.
  bool wait(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, ready);
  }
  std::vector<std::string> keys() {
    std::scoped_lock l(mu);
    return keys_held();
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::scoped_lock l(mu);
    return events_named_held(name);
  }
  // The two below read with `mu` already held: inside a `wait` predicate.
  std::vector<std::string> keys_held() const {
    std::vector<std::string> k;
    for (const auto& h : host) {
      if (h.starts_with("key ")) k.push_back(h);
    }
    return k;
  }
  std::vector<std::string> events_named_held(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.starts_with(std::string(name) + " ")) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }
};

inline asio::awaitable<bool> route_key(std::shared_ptr<Seen> seen, wire::InputEvent event) {
  if (const auto* k = std::get_if<wire::Key>(&static_cast<const wire::InputEventVariant&>(event))) {
    seen->add_host("key " + std::to_string(k->code) + " " + (k->down ? "1" : "0"));
  }
  co_return true;
}

inline wire::InputEvent key(std::uint32_t code, bool down) { return wire::InputEvent{wire::Key{code, down}}; }

// An environment variable set for one test and put back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::set<stdfs::path> clip_folders() {
  std::set<stdfs::path> out;
  auto dir = files::transfer_folder().dir();
  if (!dir) return out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir.value(), ec)) {
    if (e.path().filename().string().starts_with("clip-")) out.insert(e.path());
  }
  return out;
}

// Runs a take to its end, bounded; nullopt when it did not end in time.
inline std::optional<Result<std::vector<std::string>, std::string>> run_take(core::runtime::Runtime& rt, const ClipApp& app,
                                                                      std::uint64_t id, std::uint32_t clip,
                                                                      std::string mode,
                                                                      std::chrono::seconds limit = 30s) {
  auto wrapped = [](ClipApp a, std::uint64_t i, std::uint32_t c,
                    std::string m) -> asio::awaitable<std::optional<Result<std::vector<std::string>, std::string>>> {
    co_return co_await clip_take(std::move(a), i, c, std::move(m));
  };
  auto fut = asio::co_spawn(core::runtime::executor(rt), wrapped(app, id, clip, std::move(mode)), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

}  // namespace kestrune::app::clipboard::client_support
