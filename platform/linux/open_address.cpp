#include "platform/open_address.hpp"

#include <mutex>
#include <utility>

#include "platform/spawn.hpp"

namespace kestrune::platform {

namespace {

std::mutex& opener_lock() {
  static std::mutex mu;
  return mu;
}

AddressOpener& installed_opener() {
  static AddressOpener opener;  // guarded by opener_lock()
  return opener;
}

}  // namespace

Result<void, std::string> open_address(const std::string& address) {
  AddressOpener opener;
  {
    std::scoped_lock lock(opener_lock());
    opener = installed_opener();
  }
  if (opener) return opener(address);
  // xdg-open hands the address to the desktop's own choice of program.
  return spawn::start_detached({"xdg-open", address});
}

void set_address_opener(AddressOpener opener) {
  std::scoped_lock lock(opener_lock());
  installed_opener() = std::move(opener);
}

}  // namespace kestrune::platform
