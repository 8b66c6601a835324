/*
 * Answers gateway lookups from a scripted list and remembers each target asked for, including
 * those that get no gateway.
 */
#include "platform/sim/routes.hpp"

namespace kestrune::platform::sim {

void Routes::script(std::vector<Answer> answers) {
  std::scoped_lock lock(mu_);
  answers_.assign(answers.begin(), answers.end());
}

std::optional<RouteIpv4> Routes::default_ipv4_gateway(const RouteIpv4& target) {
  std::scoped_lock lock(mu_);
  targets_.push_back(target);
  if (answers_.empty()) return std::nullopt;
  Answer a = answers_.front();
  // The last answer stays and repeats: a script of A, B answers A, B, B and so on.
  if (answers_.size() > 1) answers_.pop_front();
  if (a.fails) return std::nullopt;
  return a.gateway;
}

std::size_t Routes::queries() const {
  std::scoped_lock lock(mu_);
  return targets_.size();
}

std::vector<RouteIpv4> Routes::targets() const {
  std::scoped_lock lock(mu_);
  return targets_;
}

}  // namespace kestrune::platform::sim
