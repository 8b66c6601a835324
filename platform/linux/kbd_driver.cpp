#include "platform/kbd_driver.hpp"

namespace kestrune::platform::kbd_driver {

Result<DriverApi, std::string> open() { return err(std::string("no keyboard filter driver on this system")); }

}  // namespace kestrune::platform::kbd_driver
