#pragma once
// Children that run only in memory. A started program runs until the test
// ends it or it is killed; its pipes are real pipes whose other ends the test
// holds (a killed child lets go of them, so its readers see the end). A job
// ends its children when it closes. Each step can be told to fail.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.hpp"

namespace kestrune::platform::sim {

class SimChildProcesses final : public ChildProcesses {
 public:
  SimChildProcesses();
  ~SimChildProcesses() override;

  // Failures to answer from now on; none: the step succeeds.
  void fail_spawn(std::optional<OsError> error);
  void fail_job_creation(std::optional<OsError> error);
  void fail_job_policy(std::optional<OsError> error);
  void fail_join(std::optional<OsError> error);
  // A kill that fails leaves the child running.
  void fail_kill(std::optional<OsError> error);
  // Children started from now on close their standard input at once.
  void close_input_at_start(bool on);

  Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) override;
  Result<std::unique_ptr<ProcessJob>, JobError> create_job() override;

  // The test's ends of a child's pipes: the read end of its standard input,
  // the write ends of its standard output and error (invalid where the
  // stream was no pipe). Once per child.
  struct TestEnds {
    OwnedFd input;
    OwnedFd output;
    OwnedFd error;
  };
  TestEnds take_ends(std::uint32_t id);
  // The child ends on its own with `code`.
  void exit(std::uint32_t id, int code);

  bool running(std::uint32_t id) const;
  bool in_job(std::uint32_t id) const;
  std::vector<SpawnSpec> started() const;
  std::size_t running_count() const;
  std::size_t jobs_created() const;
  std::size_t joins() const;
  std::size_t kills() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::platform::sim
