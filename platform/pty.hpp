#pragma once
// Pseudo terminals: a console of a size whose child side becomes a program's
// standard streams and controlling terminal, with a reader of its output, a
// writer of its input, resizing, and for the started program its id, a
// killer and a wait.
//
// On Linux the console is a pty master; the program is forked by whoever
// the caller hands in (the media job's spawning thread, so it carries the
// job's death signal), in a session of its own with the slave as its
// controlling terminal. Readers and writers of one console wait in poll
// beside a wake pipe the console holds: dropping the console ends every one
// of them, also while a background job keeps the slave open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace kestrune::platform::pty {

// How long a hung-up program has before it is killed outright.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};
inline constexpr std::size_t kReadMax = 4096;

// Starts a child: the media job's spawn, or a test's.
using ChildStarter = std::function<Result<ChildRecord, OsError>(const SpawnSpec&)>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Waits for output; answers how many bytes were read, 0 at the end of
  // output (the child side closed, or the console was dropped).
  virtual Result<std::size_t, OsError> read(std::span<std::uint8_t> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte, waiting while the console's input is full.
  virtual Result<void, OsError> write_all(ByteView bytes) = 0;
};

class Killer {
 public:
  virtual ~Killer() = default;
  // Hangs up the program's process group; what is still running
  // kHangupGrace later is killed (by the child's wait). Repeats do nothing more.
  virtual Result<void, OsError> kill() = 0;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual std::uint32_t pid() const = 0;
  virtual std::unique_ptr<Killer> killer() = 0;
  // Blocks until the program has ended and reaps it.
  virtual Result<ExitStatus, OsError> wait() = 0;
};

class Console {
 public:
  // Closes the master and ends every reader and writer of it.
  virtual ~Console() = default;
  virtual Result<void, OsError> resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Starts the program on the child side, then lets go of that side. Once.
  virtual Result<std::unique_ptr<Child>, OsError> start(const SpawnSpec& spec, const ChildStarter& starter) = 0;
  virtual Result<std::unique_ptr<Reader>, OsError> clone_reader() = 0;
  virtual Result<std::unique_ptr<Writer>, OsError> take_writer() = 0;
};

class PtySystem {
 public:
  virtual ~PtySystem() = default;
  // A console of the size; values below 1 become 1, the pixel sizes are 0.
  virtual Result<std::unique_ptr<Console>, OsError> open(std::uint16_t cols, std::uint16_t rows) = 0;
};

// The machine's own.
PtySystem& os_pty();

}  // namespace kestrune::platform::pty
