#pragma once
// The one way the application opens an address outside itself: a web
// address in the user's browser, a folder in the file manager. The user's
// own opener program is started by argument vector, never through a shell,
// and left running on its own.

#include <functional>
#include <string>

#include "common/result.hpp"

namespace kestrune::platform {

// Starts the opener with `address` as its one argument; the error is why it
// could not start. What the opener then does is not waited for.
Result<void, std::string> open_address(const std::string& address);

// Where open_address goes instead while set (the recording stand-in of the
// tests); an empty function gives the system opener back.
using AddressOpener = std::function<Result<void, std::string>(const std::string& address)>;
void set_address_opener(AddressOpener opener);

}  // namespace kestrune::platform
