#pragma once
// The init report of a capture run: a channel of capacity 1 that carries
// exactly one message from the run's thread to its starter, success or the
// failure text of the first build.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrune::capture {

struct InitOk {
  friend bool operator==(const InitOk&, const InitOk&) = default;
};
struct InitFailed {
  std::string text;
  friend bool operator==(const InitFailed&, const InitFailed&) = default;
};
using InitReport = std::variant<InitOk, InitFailed>;

namespace detail {
struct InitReportState;
}

class InitReportReceiver;

class InitReportSender {
 public:
  InitReportSender() = default;
  InitReportSender(InitReportSender&&) noexcept = default;
  InitReportSender& operator=(InitReportSender&&) noexcept;
  // Going away without a report tells the starter that none will come.
  ~InitReportSender();

  // False when a report was sent already or the starter stopped waiting.
  bool send(InitReport report);

 private:
  friend std::pair<InitReportSender, InitReportReceiver> make_init_report();
  explicit InitReportSender(std::shared_ptr<detail::InitReportState> s) : state_(std::move(s)) {}
  void finish();
  std::shared_ptr<detail::InitReportState> state_;
};

class InitReportReceiver {
 public:
  InitReportReceiver() = default;
  InitReportReceiver(InitReportReceiver&&) noexcept = default;
  InitReportReceiver& operator=(InitReportReceiver&&) noexcept;
  ~InitReportReceiver();

  // The report, waiting at most `limit`; nothing on time-out, when the
  // sender went away without one, or once it was taken.
  std::optional<InitReport> wait_for(std::chrono::milliseconds limit);

 private:
  friend std::pair<InitReportSender, InitReportReceiver> make_init_report();
  explicit InitReportReceiver(std::shared_ptr<detail::InitReportState> s) : state_(std::move(s)) {}
  void leave();
  std::shared_ptr<detail::InitReportState> state_;
};

std::pair<InitReportSender, InitReportReceiver> make_init_report();

}  // namespace kestrune::capture
