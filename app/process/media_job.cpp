/*
 * Starts children inside a process job that is made on first use, and falls back to a plain spawn
 * when there is none. start and assign both get the job through job(), whose null answer stands
 * for "no job".
 */
#include "app/process/media_job.hpp"

#include "kestrune-core/log/log.hpp"

namespace kestrune::app::process {

namespace log = core::log;

MediaJob::MediaJob(platform::ChildProcesses& processes) : processes_(processes) {}
MediaJob::~MediaJob() = default;

platform::ProcessJob* MediaJob::job() {
  // Tried once, even when it fails: later calls find job_ still null, and threads that arrive
  // meanwhile wait for the result.
  std::call_once(created_, [this] {
    auto made = processes_.create_job();
    if (made) {
      job_ = std::move(made).value();
      return;
    }
    const auto& failure = made.error();
    log::debug(kJobTarget, failure.step == platform::JobStep::Create ? kJobNotCreated : kJobPolicyNotSet,
               {{"error", failure.error.to_string()}});
  });
  return job_.get();
}

Result<platform::ChildRecord, platform::OsError> MediaJob::start(const platform::SpawnSpec& spec) {
  if (auto* j = job()) return j->spawn(spec);
  return processes_.spawn(spec);
}

void MediaJob::assign(platform::Process& child) {
  auto* j = job();
  if (!j) return;
  auto joined = j->join(child);
  if (joined) return;
  // The exchange lets exactly one thread log.
  if (!join_failure_logged_.exchange(true)) {
    log::debug(kJobTarget, kJobJoinFailed, {{"error", joined.error().to_string()}});
  }
}

MediaJob& media_job() {
  // Allocated and never deleted, so no static destructor closes the job during exit.
  static auto* job = new MediaJob(platform::os_child_processes());
  return *job;
}

void assign_to_job(platform::Process& child, MediaJob& job) { job.assign(child); }

void kill_and_reap(platform::ChildRecord& child) {
  if (!child.process) return;
  (void)child.process->kill();
  child.input.reset();
  (void)child.process->wait();
}

}  // namespace kestrune::app::process
