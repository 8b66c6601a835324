#pragma once
// The routing table's gateway answer as a test scripts it: a queue of
// answers (a gateway, none, or a failed query), the last one repeated.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/routes.hpp"

namespace kestrune::platform::sim {

class Routes {
 public:
  struct Answer {
    std::optional<RouteIpv4> gateway;
    bool fails = false;  // the query itself failed: also no gateway
  };
  void script(std::vector<Answer> answers);
  // The next scripted answer (none when nothing is scripted); counts queries.
  std::optional<RouteIpv4> default_ipv4_gateway(const RouteIpv4& target);
  std::size_t queries() const;
  std::vector<RouteIpv4> targets() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::deque<Answer> answers_;
  std::vector<RouteIpv4> targets_;
};

}  // namespace kestrune::platform::sim
