#pragma once
// The media job: one per process, made at the first child start, whose
// children end with the application, also when it crashes or is killed.
// Every child of the application is started through it; when it cannot be
// made, children start without it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace kestrune::app::process {

inline constexpr std::string_view kJobTarget = "kestrune_app::job";
inline constexpr std::string_view kJobNotCreated = "media job could not be created";
inline constexpr std::string_view kJobPolicyNotSet = "media job kill-on-close policy could not be set";
inline constexpr std::string_view kJobJoinFailed = "media child could not join the process job";

class MediaJob {
 public:
  explicit MediaJob(platform::ChildProcesses& processes);
  ~MediaJob();
  MediaJob(const MediaJob&) = delete;
  MediaJob& operator=(const MediaJob&) = delete;

  // Starts a child inside the job, outside it when there is none. The error
  // is the system's; nothing is logged.
  Result<platform::ChildRecord, platform::OsError> start(const platform::SpawnSpec& spec);
  // assign_to_job: puts a started child into the job; a failure is logged
  // once (the first of the process) and the child runs on outside it.
  void assign(platform::Process& child);

 private:
  platform::ProcessJob* job();

  platform::ChildProcesses& processes_;
  std::once_flag created_;
  std::unique_ptr<platform::ProcessJob> job_;  // set once under created_
  std::atomic<bool> join_failure_logged_{false};
};

// The application's, over the machine's processes. Never closed: it ends
// with the process, and its children with it.
MediaJob& media_job();

void assign_to_job(platform::Process& child, MediaJob& job = media_job());

// Ends the child at once and waits for it: killed with its process group
// (a hung program does not end on a polite signal), its standard input
// closed, then reaped. An ended child counts as ended; errors are ignored.
void kill_and_reap(platform::ChildRecord& child);

}  // namespace kestrune::app::process
