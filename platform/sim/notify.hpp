#pragma once
// Notifications recorded instead of shown, while one of these lives.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notify.hpp"

namespace kestrune::platform::sim {

class RecordingNotifier {
 public:
  RecordingNotifier();
  ~RecordingNotifier();
  RecordingNotifier(const RecordingNotifier&) = delete;
  RecordingNotifier& operator=(const RecordingNotifier&) = delete;

  // The next show() fails with `reason` (empty: it succeeds).
  void fail_with(std::string reason);
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mu_;
  std::string fail_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace kestrune::platform::sim
