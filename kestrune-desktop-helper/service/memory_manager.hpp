#pragma once
// A service manager in memory: the registration is a record, a start runs
// `service_main` on a thread of this process with a context the owner makes,
// a stop is the stop control, and the state is what the service reported
// last (RUNNING running; STOPPED stopped with its exit code; anything else,
// or nothing yet after a start, neither).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestrune-desktop-helper/service/install.hpp"
#include "kestrune-desktop-helper/service/service.hpp"

namespace kestrune::desktop_helper::service {

inline constexpr std::string_view kNotRegistered = "the service is not registered";

class MemoryServiceManager final : public ServiceManager {
 public:
  // A new context for one run, its reports going to `report`.
  using MakeContext = std::function<std::unique_ptr<Context>(StatusSink report)>;
  explicit MemoryServiceManager(MakeContext make) : make_(std::move(make)) {}
  // A running service is stopped (even with stops ignored) and joined.
  ~MemoryServiceManager() override;

  struct Registration {
    std::filesystem::path executable;
    std::string description;
    friend bool operator==(const Registration&, const Registration&) = default;
  };
  std::optional<Registration> registered() const;
  // Every report of every run, in order.
  std::vector<ServiceStatus> reports() const;
  // Stop requests are lost: a service that does not stop.
  void ignore_stops(bool on);

  Result<std::optional<std::string>> registration() override;
  Result<void> register_service(const std::filesystem::path& executable, std::string_view description) override;
  Result<void> unregister() override;
  Result<void> start() override;
  void request_stop() override;
  Result<UnitState> state() override;

 private:
  void join();

  MakeContext make_;
  mutable std::mutex mu_;  // guards everything below but the thread and the context
  std::optional<Registration> registration_;
  std::vector<ServiceStatus> reports_;
  bool started_ = false;  // a run began; its reports since then count
  std::optional<ServiceStatus> last_;
  bool ignore_stops_ = false;
  bool running_ = false;  // the thread is inside service_main
  // Touched only by the manager's caller.
  std::unique_ptr<Context> ctx_;
  std::thread thread_;
};

}  // namespace kestrune::desktop_helper::service
