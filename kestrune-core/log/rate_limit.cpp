#include "kestrune-core/log/rate_limit.hpp"

namespace kestrune::core::log {

bool RateLimit::allow(std::string_view key, platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  auto [it, first] = last_.try_emplace(std::string(key), now);
  if (first) return true;
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

}  // namespace kestrune::core::log
