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

}  // namespace kestrune::core::log::detail
