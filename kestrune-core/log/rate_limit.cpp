#include "kestrune-core/log/rate_limit.hpp"

namespace kestrune::core::log {

bool RateLimit::allow(std::string_view key, platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  auto [it, first] = windows_.try_emplace(std::string(key), Window{.start = now, .out = 0});
  Window& w = it->second;
  if (!first && now - w.start >= interval_) w = Window{.start = now, .out = 0};
  if (w.out >= burst_) return false;
  ++w.out;
  return true;
}

}  // namespace kestrune::core::log
