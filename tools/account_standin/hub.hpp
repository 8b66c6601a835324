#pragma once
// The stand-in's shared state behind one lock: the answering core, the
// request and frame logs with their file, and the wait for new events. The
// server's thread and the caller's threads meet here.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/account_standin/account_core.hpp"

namespace kestrune::tools::account_standin {

struct RequestDecision {
  Answer answer;
  std::optional<DeliveryFault> fault;
};

struct LinkDecision {
  LinkAdmission admission;
  std::optional<LinkFault> fault;
};

class Hub {
 public:
  Hub(platform::Clock& clock, platform::RandomSource& random, const core::crypto::X25519Key& server_secret,
      std::string base_url, Script script);

  // Appends every later record to this file as a JSON line.
  Result<void, std::string> open_log_file(const std::filesystem::path& file);
  // Reads what an earlier run saved in this file (when it exists) and saves
  // there, 0600, whenever an answer changed it.
  Result<void, std::string> keep_state_in(const std::filesystem::path& file);
  // Saves now when the state changed since the last save.
  void save_state();

  // The server's side.
  std::uint64_t open_connection();
  void count_handshake(bool ok);
  TlsMode tls_mode() const;
  // Answers a request and logs it with the answer's status and proof verdict
  // (status 0 when a fault sends none).
  RequestDecision decide(RequestRecord& request);
  // Logs a request that the server answered itself (413, 400).
  void log_request(RequestRecord request);
  LinkDecision admit_link(RequestRecord& request);
  // Counts the link as open and gives its welcome frame.
  std::string link_opened(std::uint64_t conn, const LinkOwner& owner, const std::string& device_id);
  void link_closed(std::uint64_t conn, const LinkOwner& owner, const std::string& device_id);
  // A tunnel socket (/v1/tunnel) after its upgrade; not an account link.
  void tunnel_opened(std::uint64_t conn, const LinkOwner& owner, const std::string& device_id);
  void tunnel_closed(std::uint64_t conn);
  void record_frame(FrameRecord frame);
  void count_pushed(std::size_t frames);

  // The caller's side.
  std::vector<std::uint64_t> link_conns(const LinkOwner& owner) const;
  // Every open tunnel socket, oldest first.
  std::vector<std::uint64_t> tunnel_conns() const;
  std::vector<std::uint64_t> device_link_conns(const std::string& device_id) const;
  std::vector<RequestRecord> requests() const;
  std::vector<FrameRecord> frames() const;
  void clear_log();
  Counters counters() const;
  std::optional<RequestRecord> wait_request(const std::function<bool(const RequestRecord&)>& match,
                                            std::chrono::milliseconds timeout) const;
  std::optional<FrameRecord> wait_frame(const std::function<bool(const FrameRecord&)>& match,
                                        std::chrono::milliseconds timeout) const;
  // `done` runs without the lock, so it may call into the stand-in.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  template <class F>
  auto with_core(F&& f) {
    std::scoped_lock lock(mu_);
    return f(core_);
  }
  template <class F>
  auto with_core(F&& f) const {
    std::scoped_lock lock(mu_);
    return f(core_);
  }

 private:
  struct OpenLink {
    std::uint64_t conn;
    LinkOwner owner;
    std::string device_id;
  };
  // Under the lock.
  void append_request(RequestRecord request);
  void changed();
  void save_state_locked();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t events_ = 0;
  AccountCore core_;
  std::vector<RequestRecord> requests_;
  std::vector<FrameRecord> frames_;
  std::uint64_t next_request_ = 1;
  std::uint64_t next_frame_ = 1;
  std::uint64_t next_conn_ = 1;
  std::vector<OpenLink> links_;
  std::vector<OpenLink> tunnels_;
  std::ofstream log_file_;
  std::filesystem::path state_file_;  // empty: nothing is kept
  std::string saved_text_;            // what the file holds now
};

}  // namespace kestrune::tools::account_standin
