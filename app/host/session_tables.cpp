#include "app/host/session_tables.hpp"

namespace kestrune::app::host {

bool KickTable::fire(std::uint64_t sid) {
  auto entry = take(sid);
  if (!entry) return false;
  entry->kick.send(Kick{});
  return true;
}

}  // namespace kestrune::app::host
