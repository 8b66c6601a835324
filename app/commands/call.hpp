#pragma once
// One page call as the shell hands it over: the command name, its arguments,
// where it came from, and the handle that answers it exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::commands {

// The application handle and the calling window, as the shell implements them.
class Application {
 public:
  virtual ~Application() = default;
};
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  virtual std::string label() const = 0;
};
using AppHandle = std::shared_ptr<Application>;
using WindowHandle = std::shared_ptr<CallingWindow>;

using Bytes = std::vector<std::uint8_t>;

// Answers one call once. Dropped unanswered, it answers that the command ended
// without one, unless released first (only the end of the process may leave a
// call unanswered).
class Responder {
 public:
  // ok = false: `json` is the error value (a JSON string or an error object).
  using Sink = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept { *this = std::move(other); }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok(std::string json) { answer(true, std::move(json)); }
  void fail(std::string json) { answer(false, std::move(json)); }
  // A plain error text, written as a JSON string.
  void fail_text(std::string_view text);
  bool answered() const { return !sink_; }
  // Leaves the call unanswered (the process is ending).
  void release() { sink_ = nullptr; }

 private:
  void answer(bool ok, std::string json);

  std::string command_;
  Sink sink_;
};

struct Invoke {
  Invoke() = default;
  Invoke(Invoke&&) noexcept = default;
  Invoke& operator=(Invoke&& other) noexcept;
  Invoke(const Invoke&) = delete;
  Invoke& operator=(const Invoke&) = delete;
  // The argument text may hold a password (a sign-in): it is overwritten
  // before it is freed.
  ~Invoke();

  std::string command;
  // A JSON text (normally an object), or a raw byte payload.
  std::variant<std::string, Bytes> args{std::string("{}")};
  AppHandle app;
  // Null when the calling web view is not the own web view of a window.
  WindowHandle window;
  // Null when no state was registered with the shell.
  std::shared_ptr<state::AppState> state;
  Responder reply;
};

}  // namespace kestrune::app::commands
