#pragma once
// Internal to log/: the process-wide recorder behind log::write.

#include <memory>
#include <vector>

#include "kestrune-core/log/filter.hpp"

namespace spdlog::sinks {
class sink;
}

namespace kestrune::core::log::detail {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// False when a recorder is already installed.
bool install_recorder(Filter filter, std::vector<SinkPtr> sinks);

// Whether the line this thread is handing to the sinks came through
// write_outside (the sinks run on the writing thread).
bool outside_line();
// While it lives, the lines this thread hands to the sinks are (or are not)
// outside-triggered.
class OutsideLineScope {
 public:
  explicit OutsideLineScope(bool outside = true);
  ~OutsideLineScope();
  OutsideLineScope(const OutsideLineScope&) = delete;
  OutsideLineScope& operator=(const OutsideLineScope&) = delete;

 private:
  bool was_;
};

}  // namespace kestrune::core::log::detail
