/*
 * Plays child processes from records in memory, so a test decides when each child ends and with
 * what status. Process handles, jobs and the SimChildProcesses object share one State through
 * shared_ptr, and its mutex guards the records, the ordered failures and the counters. Spawning
 * makes real pipes, hands one side to the caller and keeps the other in the child's record until
 * the test takes it. An exit, a successful kill and a closing job all go through State::end, which
 * wakes the waiters.
 */
#include "platform/sim/process.hpp"

#include <utility>

namespace kestrune::platform::sim {

namespace {
constexpr int kKillSignal = 9;
}

struct SimChildProcesses::State {
  struct Child {
    SpawnSpec spec;
    std::optional<ExitStatus> status;
    bool in_job = false;
    TestEnds ends;
  };

  mutable std::mutex mu;
  std::condition_variable exited;
  // Records are not erased when a child ends, so its status can still be read later, and the
  // reference that wait() holds while it sleeps stays valid as other children are added.
  std::map<std::uint32_t, Child> children;  // guarded by mu
  std::uint32_t next_id = 1000;
  std::optional<OsError> spawn_error, create_error, policy_error, join_error, kill_error;
  bool close_input = false;
  std::size_t jobs = 0, joins = 0, kills = 0;

  // Call with mu held. The first status wins: a child that exited with code 3 and is killed
  // afterwards still reports 3. Clearing the ends closes those still kept here, so the caller's
  // readers see the end of the stream; ends already handed out by take_ends() are out of its
  // reach.
  void end(Child& c, ExitStatus status) {
    if (c.status) return;
    c.status = status;
    c.ends = {};
    exited.notify_all();
  }

  Result<ChildRecord, OsError> spawn(const SpawnSpec& spec, bool in_job, const std::shared_ptr<State>& self);
};

namespace {

class SimProcess final : public Process {
 public:
  SimProcess(std::shared_ptr<SimChildProcesses::State> state, std::uint32_t id) : state_(std::move(state)), id_(id) {}

  std::uint32_t id() const override { return id_; }

  Result<bool, OsError> has_exited() override {
    std::scoped_lock hold(state_->mu);
    return state_->children.at(id_).status.has_value();
  }

  Result<ExitStatus, OsError> wait() override {
    std::unique_lock hold(state_->mu);
    auto& c = state_->children.at(id_);
    // The wait releases mu while it sleeps, or exit() and kill() could never get in to end the
    // child. A child that has already ended returns at once.
    state_->exited.wait(hold, [&] { return c.status.has_value(); });
    return *c.status;
  }

  Result<void, OsError> kill() override {
    std::scoped_lock hold(state_->mu);
    // Counted before the checks, so attempts that fail or reach an ended child count too.
    ++state_->kills;
    auto& c = state_->children.at(id_);
    // This comes before the ordered failure: killing an ended child succeeds even when kill_error
    // is set.
    if (c.status) return {};
    if (state_->kill_error) return err(*state_->kill_error);
    state_->end(c, ExitStatus{std::nullopt, kKillSignal});
    return {};
  }

 private:
  std::shared_ptr<SimChildProcesses::State> state_;
  std::uint32_t id_;
};

// Splits a new pipe between the caller and the test, which stands in for the child. For standard
// input child_reads is true, so the caller gets the write end and the test the read end; output
// and error go the other way round. With a mode other than Pipe both descriptors stay untouched.
Result<void, OsError> add_stream(Stdio mode, bool child_reads, OwnedFd& ours, OwnedFd& tests) {
  if (mode != Stdio::Pipe) return {};
  auto pipe = make_pipe();
  if (!pipe) return err(OsError::from_code(pipe.error().value()));
  if (child_reads) {
    ours = std::move(pipe->write);
    tests = std::move(pipe->read);
  } else {
    ours = std::move(pipe->read);
    tests = std::move(pipe->write);
  }
  return {};
}

class SimJob final : public ProcessJob {
 public:
  explicit SimJob(std::shared_ptr<SimChildProcesses::State> state) : state_(std::move(state)) {}
  ~SimJob() override {
    std::scoped_lock hold(state_->mu);
    for (auto& [id, c] : state_->children) {
      // Neither consults kill_error nor adds to the kill count. Children that ended earlier keep
      // their status.
      if (c.in_job) state_->end(c, ExitStatus{std::nullopt, kKillSignal});
    }
  }

  Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) override { return state_->spawn(spec, true, state_); }

  Result<void, OsError> join(Process& child) override {
    std::scoped_lock hold(state_->mu);
    ++state_->joins;
    if (state_->join_error) return err(*state_->join_error);
    auto it = state_->children.find(child.id());
    if (it == state_->children.end()) return err(OsError::from_code(os_code::kNoSuchProcess));
    // Membership is just this flag on the record, so an ended child can be joined as well.
    it->second.in_job = true;
    return {};
  }

 private:
  std::shared_ptr<SimChildProcesses::State> state_;
};

}  // namespace

// Locks mu itself, so the caller must not hold it. The self argument is the pointer that owns this
// State, passed in so the new handle can share that ownership.
Result<ChildRecord, OsError> SimChildProcesses::State::spawn(const SpawnSpec& spec, bool job,
                                                             const std::shared_ptr<State>& self) {
  std::scoped_lock hold(mu);
  if (spawn_error) return err(*spawn_error);
  ChildRecord record;
  Child c;
  c.spec = spec;
  c.in_job = job;
  KR_TRY_VOID(add_stream(spec.input, true, record.input, c.ends.input));
  // With its read end gone the pipe has no reader, so the caller's writes to the child's input
  // fail.
  if (close_input) c.ends.input.reset();
  KR_TRY_VOID(add_stream(spec.output, false, record.output, c.ends.output));
  KR_TRY_VOID(add_stream(spec.error, false, record.error, c.ends.error));
  // Taken only after the pipes are made: a failure above uses up no id and leaves no record. The
  // first child gets 1000, the next 1001.
  const std::uint32_t id = next_id++;
  children.emplace(id, std::move(c));
  record.process = std::make_unique<SimProcess>(self, id);
  return record;
}

// Shared rather than owned outright, so that handles and jobs keep working after this object is
// gone.
SimChildProcesses::SimChildProcesses() : state_(std::make_shared<State>()) {}
SimChildProcesses::~SimChildProcesses() = default;

void SimChildProcesses::fail_spawn(std::optional<OsError> error) {
  std::scoped_lock hold(state_->mu);
  state_->spawn_error = std::move(error);
}
void SimChildProcesses::fail_job_creation(std::optional<OsError> error) {
  std::scoped_lock hold(state_->mu);
  state_->create_error = std::move(error);
}
void SimChildProcesses::fail_job_policy(std::optional<OsError> error) {
  std::scoped_lock hold(state_->mu);
  state_->policy_error = std::move(error);
}
void SimChildProcesses::fail_join(std::optional<OsError> error) {
  std::scoped_lock hold(state_->mu);
  state_->join_error = std::move(error);
}
void SimChildProcesses::fail_kill(std::optional<OsError> error) {
  std::scoped_lock hold(state_->mu);
  state_->kill_error = std::move(error);
}

void SimChildProcesses::close_input_at_start(bool on) {
  std::scoped_lock hold(state_->mu);
  state_->close_input = on;
}

Result<ChildRecord, OsError> SimChildProcesses::spawn(const SpawnSpec& spec) { return state_->spawn(spec, false, state_); }

Result<std::unique_ptr<ProcessJob>, JobError> SimChildProcesses::create_job() {
  std::scoped_lock hold(state_->mu);
  if (state_->create_error) return err(JobError{JobStep::Create, *state_->create_error});
  // Checked second: with both failures set the caller sees JobStep::Create. Neither failure counts
  // as a created job.
  if (state_->policy_error) return err(JobError{JobStep::Policy, *state_->policy_error});
  ++state_->jobs;
  return std::unique_ptr<ProcessJob>(std::make_unique<SimJob>(state_));
}

// Moves the ends out of the record, so the test owns them from here on and decides when they
// close. An id that was never started throws std::out_of_range, as it does in exit().
SimChildProcesses::TestEnds SimChildProcesses::take_ends(std::uint32_t id) {
  std::scoped_lock hold(state_->mu);
  return std::move(state_->children.at(id).ends);
}

void SimChildProcesses::exit(std::uint32_t id, int code) {
  std::scoped_lock hold(state_->mu);
  state_->end(state_->children.at(id), ExitStatus{code, std::nullopt});
}

bool SimChildProcesses::running(std::uint32_t id) const {
  std::scoped_lock hold(state_->mu);
  auto it = state_->children.find(id);
  return it != state_->children.end() && !it->second.status;
}

bool SimChildProcesses::in_job(std::uint32_t id) const {
  std::scoped_lock hold(state_->mu);
  auto it = state_->children.find(id);
  return it != state_->children.end() && it->second.in_job;
}

std::vector<SpawnSpec> SimChildProcesses::started() const {
  std::scoped_lock hold(state_->mu);
  std::vector<SpawnSpec> out;
  // Ids grow with each start and the map is sorted by id, so the specs come out in starting order,
  // ended children included.
  for (const auto& [id, c] : state_->children) out.push_back(c.spec);
  return out;
}

std::size_t SimChildProcesses::running_count() const {
  std::scoped_lock hold(state_->mu);
  std::size_t n = 0;
  for (const auto& [id, c] : state_->children) n += c.status ? 0 : 1;
  return n;
}

std::size_t SimChildProcesses::jobs_created() const {
  std::scoped_lock hold(state_->mu);
  return state_->jobs;
}
std::size_t SimChildProcesses::joins() const {
  std::scoped_lock hold(state_->mu);
  return state_->joins;
}
std::size_t SimChildProcesses::kills() const {
  std::scoped_lock hold(state_->mu);
  return state_->kills;
}

}  // namespace kestrune::platform::sim
