// Mesa unloads its driver when the last display that used it closes; what
// the driver's globals still pointed to then looks leaked to the leak
// checker at exit. Holding the driver for the life of the test process
// keeps those pointers reachable, as they are in a viewer that never
// unloads it mid-run.

#include <GL/glx.h>
#include <dlfcn.h>

#include <string>

namespace {

// The software driver that Mesa uses on Xvfb, found beside the GL library.
const bool kDriverHeld = [] {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&glXGetProcAddressARB), &info) == 0 || info.dli_fname == nullptr) return false;
  std::string dir(info.dli_fname);
  dir.erase(dir.find_last_of('/') + 1);
  return dlopen((dir + "dri/swrast_dri.so").c_str(), RTLD_NOW | RTLD_NODELETE) != nullptr;
}();

}  // namespace
