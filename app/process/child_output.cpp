#include "app/process/child_output.hpp"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "app/process/line_reader.hpp"
#include "app/process/owned_child.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::process {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::optional<ChildOutput> run_for_output(platform::SpawnSpec spec, OutputStream stream,
                                          std::chrono::milliseconds deadline, std::size_t cap, MediaJob& job) {
  const auto until = Clock::now() + deadline;
  (stream == OutputStream::Output ? spec.output : spec.error) = platform::Stdio::Pipe;
  auto started = job.start(spec);
  if (!started) return std::nullopt;
  // Any way out of here ends the child that is still held.
  OwnedChild guard(std::move(started).value());
  assign_to_job(*guard.get().process, job);
  platform::ChildRecord& child = guard.get();
  platform::OwnedFd pipe = std::move(stream == OutputStream::Output ? child.output : child.error);

  ChildOutput out;
  out.end = ChildOutput::End::TimedOut;
  bool exited = false;
  std::vector<std::uint8_t> buffer(kReadChunkBytes);
  while (true) {
    if (!exited) {
      auto has = child.process->has_exited();
      if (!has) {
        out.end = ChildOutput::End::Error;
        break;
      }
      if (*has) {
        // Still unreaped, so its group is still its own: what it left
        // running there (a grandchild holding the pipe) ends with it.
        (void)child.process->kill();
        auto status = child.process->wait();
        if (!status) {
          out.end = ChildOutput::End::Error;
          break;
        }
        exited = true;
        out.end = ChildOutput::End::Exited;
        out.status = *status;
      }
    }
    if (exited && !pipe.valid()) break;
    const auto now = Clock::now();
    if (now >= until) break;
    const auto step = std::min<Clock::duration>(kOutputPoll, until - now);
    if (!pipe.valid()) {
      std::this_thread::sleep_for(step);
      continue;
    }
    auto ready = platform::wait_readable(pipe, std::chrono::ceil<std::chrono::milliseconds>(step));
    if (!ready) {
      pipe.reset();
      continue;
    }
    if (!*ready) continue;
    auto n = platform::read_some(pipe, std::span<std::uint8_t>(buffer));
    if (!n || *n == 0) {
      pipe.reset();
      continue;
    }
    const std::size_t room = cap - out.text.size();
    out.text.append(reinterpret_cast<const char*>(buffer.data()), std::min(room, *n));
    if (*n > room) {
      if (!exited) out.end = ChildOutput::End::Cut;
      break;
    }
  }
  pipe.reset();
  // Not yet exited (cut, timed out, or its state unknown): the guard ends it.
  return out;
}

}  // namespace kestrune::app::process
