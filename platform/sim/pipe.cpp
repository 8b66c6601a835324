/*
 * Moves bytes between simulated processes through in-memory queues, all guarded by the one mutex
 * of a shared PipeNamespace. create_instance registers a server under a name, connect puts a new
 * Stream on that name's backlog, and a server's poll_connect takes it from there. From then on
 * both handles share the Stream, each writing to the queue the other reads. Without a clock,
 * changed_ wakes blocked readers after writes and closes; with a ManualClock, wait_readable itself
 * moves time and runs the scheduled actions.
 */
#include "platform/sim/pipe.hpp"

#include <algorithm>

namespace kestrune::platform::sim {

// Counts clients that no instance has taken yet: the 16th is still queued, the 17th gets
// kWouldBlock.
constexpr std::size_t kBacklog = 16;

// Both flags start true, so a client can write while it still waits in the backlog; the bytes are
// there when an instance takes it.
struct PipeNamespace::Stream {
  std::uint32_t client_pid = 0;
  std::uint32_t server_pid = 0;
  std::deque<std::uint8_t> to_server;
  std::deque<std::uint8_t> to_client;
  bool client_open = true;
  bool server_open = true;
};

struct PipeNamespace::Name {
  std::uint32_t server_pid = 0;
  std::size_t instances = 0;
  std::deque<std::shared_ptr<Stream>> backlog;
};

namespace {
OsError error_of(int code) { return OsError::from_code(code); }
}  // namespace

class SimPipe final : public PipeHandle {
 public:
  using Stream = PipeNamespace::Stream;
  using Name = PipeNamespace::Name;

  // A server instance.
  SimPipe(std::shared_ptr<PipeNamespace> ns, std::string key, std::shared_ptr<Name> name)
      : ns_(std::move(ns)), key_(std::move(key)), name_(std::move(name)), server_(true) {}
  // A client's connection.
  SimPipe(std::shared_ptr<PipeNamespace> ns, std::shared_ptr<Stream> stream)
      : ns_(std::move(ns)), stream_(std::move(stream)), server_(false) {}

  ~SimPipe() override {
    std::scoped_lock lock(ns_->mu_);
    if (stream_) (server_ ? stream_->server_open : stream_->client_open) = false;
    // The last instance takes the name down: queued clients see a broken pipe and the name is free
    // again. name_ is null in a client's handle, so server_ must be tested first.
    if (server_ && --name_->instances == 0) {
      for (auto& waiting : name_->backlog) waiting->server_open = false;
      name_->backlog.clear();
      auto it = ns_->names_.find(key_);
      if (it != ns_->names_.end() && it->second == name_) ns_->names_.erase(it);
    }
    ns_->changed_.notify_all();
  }

  Result<bool, OsError> poll_connect() override {
    if (!server_) return err(error_of(os_code::kInvalidArgument));
    std::scoped_lock lock(ns_->mu_);
    if (stream_) return true;
    if (name_->backlog.empty()) return false;
    auto next = std::move(name_->backlog.front());
    name_->backlog.pop_front();
    // One hung-up client is dropped per call, so false can also mean that others are still queued
    // and the caller has to poll again.
    if (!next->client_open) {
      next->server_open = false;
      return false;
    }
    stream_ = std::move(next);
    return true;
  }

  Result<std::uint32_t, OsError> peer_pid() override {
    std::scoped_lock lock(ns_->mu_);
    if (!stream_) return err(error_of(os_code::kNotConnected));
    return server_ ? stream_->client_pid : stream_->server_pid;
  }

  Result<std::size_t, OsError> wait_readable(std::chrono::nanoseconds max_wait) override {
    std::unique_lock lock(ns_->mu_);
    if (!stream_) return err(error_of(os_code::kNotConnected));
    if (max_wait < std::chrono::nanoseconds::zero()) max_wait = std::chrono::nanoseconds::zero();
    ns_->waits_.push_back(max_wait);
    if (ns_->clock_ == nullptr) {
      // wait_for gives up the lock while it sleeps, so the other end can write or close. Scheduled
      // actions play no part without a clock.
      ns_->changed_.wait_for(lock, max_wait, [&] { return !inbox().empty() || !peer_open(); });
      return outcome();
    }
    // Say now is 0, the wait is 50 ms and actions are due at 20, 50 and 60 ms. The clock stops at
    // 20 and then at 50, running each action, and the one at 60 stays scheduled. If the action at
    // 20 brings data, the loop ends there with the clock at 20.
    const MonoTime until = ns_->clock_->now() + max_wait;
    while (inbox().empty() && peer_open()) {
      auto next = ns_->scheduled_.begin();
      if (next == ns_->scheduled_.end() || next->first > until) {
        lock.unlock();
        advance_to(until);
        lock.lock();
        break;
      }
      const MonoTime when = next->first;
      auto action = std::move(next->second);
      // Removed before the lock is dropped, so it runs once, and the action may itself write,
      // close a pipe or call at() without deadlock.
      ns_->scheduled_.erase(next);
      lock.unlock();
      advance_to(when);
      action();
      lock.lock();
    }
    return outcome();
  }

  Result<std::size_t, OsError> read_available(std::span<std::uint8_t> buffer) override {
    std::scoped_lock lock(ns_->mu_);
    if (!stream_) return err(error_of(os_code::kNotConnected));
    auto& in = inbox();
    // Bytes sent before the peer closed are still delivered; kBrokenPipe comes only once the queue
    // is drained. An empty buffer gets 0 even then.
    if (in.empty()) {
      if (!peer_open() && !buffer.empty()) return err(error_of(os_code::kBrokenPipe));
      return std::size_t{0};
    }
    const std::size_t n = std::min(buffer.size(), in.size());
    std::copy_n(in.begin(), n, buffer.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Result<std::size_t, OsError> write(ByteView bytes) override {
    std::scoped_lock lock(ns_->mu_);
    if (!stream_) return err(error_of(os_code::kNotConnected));
    if (!peer_open()) return err(error_of(os_code::kBrokenPipe));
    auto& out = server_ ? stream_->to_client : stream_->to_server;
    out.insert(out.end(), bytes.begin(), bytes.end());
    ns_->changed_.notify_all();
    return bytes.size();
  }

 private:
  // Under the namespace's lock.
  std::deque<std::uint8_t>& inbox() { return server_ ? stream_->to_server : stream_->to_client; }
  bool peer_open() const { return server_ ? stream_->client_open : stream_->server_open; }
  Result<std::size_t, OsError> outcome() {
    if (!inbox().empty()) return inbox().size();
    if (!peer_open()) return err(error_of(os_code::kBrokenPipe));
    return std::size_t{0};
  }
  void advance_to(MonoTime t) {
    const MonoTime now = ns_->clock_->now();
    if (t > now) ns_->clock_->advance(t - now);
  }

  std::shared_ptr<PipeNamespace> ns_;
  std::string key_;
  std::shared_ptr<Name> name_;
  std::shared_ptr<Stream> stream_;
  bool server_;
};

class SimPipeSystem final : public PipeSystem {
 public:
  SimPipeSystem(std::shared_ptr<PipeNamespace> ns, std::uint32_t pid) : ns_(std::move(ns)), pid_(pid) {}

  Result<std::unique_ptr<PipeHandle>, OsError> create_instance(std::string_view name, bool first) override {
    const auto file = pipe_file_name(name);
    if (!file) return err(error_of(os_code::kInvalidArgument));
    std::string key(*file);
    std::scoped_lock lock(ns_->mu_);
    // A new name gets a null entry here, filled below under the same lock. An entry that already
    // exists has at least one live instance, because the last one to go erases it.
    auto& entry = ns_->names_[key];
    if (entry) {
      // Another process's name cannot take our instances.
      if (first || entry->server_pid != pid_) return err(error_of(os_code::kAddressInUse));
      if (entry->instances >= kMaxPipeInstances) return err(error_of(os_code::kBusy));
    } else {
      entry = std::make_shared<PipeNamespace::Name>();
      entry->server_pid = pid_;
    }
    ++entry->instances;
    return std::unique_ptr<PipeHandle>(std::make_unique<SimPipe>(ns_, std::move(key), entry));
  }

  Result<std::unique_ptr<PipeHandle>, OsError> connect(std::string_view name) override {
    const auto file = pipe_file_name(name);
    if (!file) return err(error_of(os_code::kInvalidArgument));
    std::scoped_lock lock(ns_->mu_);
    auto it = ns_->names_.find(std::string(*file));
    if (it == ns_->names_.end()) return err(error_of(os_code::kNotFound));
    if (it->second->backlog.size() >= kBacklog) return err(error_of(os_code::kWouldBlock));
    auto stream = std::make_shared<PipeNamespace::Stream>();
    stream->client_pid = pid_;
    stream->server_pid = it->second->server_pid;
    // The client's handle works at once, before any instance takes it. Queue and handle share the
    // stream, so closing the handle early shows as client_open == false in poll_connect.
    it->second->backlog.push_back(stream);
    ns_->changed_.notify_all();
    return std::unique_ptr<PipeHandle>(std::make_unique<SimPipe>(ns_, std::move(stream)));
  }

 private:
  std::shared_ptr<PipeNamespace> ns_;
  std::uint32_t pid_;
};

PipeNamespace::PipeNamespace(ManualClock* clock) : clock_(clock) {}

std::shared_ptr<PipeNamespace> PipeNamespace::create(ManualClock* clock) {
  // The constructor is private, so make_shared cannot call it. Shared ownership is needed because
  // process() uses shared_from_this().
  return std::shared_ptr<PipeNamespace>(new PipeNamespace(clock));
}

std::unique_ptr<PipeSystem> PipeNamespace::process(std::uint32_t pid) {
  return std::make_unique<SimPipeSystem>(shared_from_this(), pid);
}

void PipeNamespace::at(MonoTime when, std::function<void()> action) {
  std::scoped_lock lock(mu_);
  // Actions with the same time run in the order they were added, as a multimap keeps equal keys in
  // insertion order.
  scheduled_.emplace(when, std::move(action));
}

std::vector<std::chrono::nanoseconds> PipeNamespace::waits() const {
  std::scoped_lock lock(mu_);
  return waits_;
}

}  // namespace kestrune::platform::sim
