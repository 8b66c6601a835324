#pragma once
// A recording opener for tests: every address the application opens while
// it is installed is kept in order, and it can be told to fail.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_address.hpp"

namespace kestrune::platform::sim {

class RecordingOpener {
 public:
  // Installs itself; the destructor gives the system opener back.
  RecordingOpener();
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  std::vector<std::string> opened() const;
  // Every later open answers this error (none: succeeds again).
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mu_;  // guards opened_ and error_
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

}  // namespace kestrune::platform::sim
