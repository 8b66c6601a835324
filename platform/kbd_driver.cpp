/*
 * Builds a table of function pointers from a driver library loaded at run time. open() tries the
 * system's search, then the copy beside the executable, fills every entry through look_up, and
 * only then calls through the table to create the context. Failures after loading unload the
 * module again.
 */
#include "platform/kbd_driver.hpp"

#include <filesystem>

namespace kestrune::platform::kbd_driver {

namespace {

// F is deduced from the DriverApi field, so the cast trusts that field's declared signature; a
// missing symbol leaves `out` unchanged.
template <class F>
bool look_up(Loader& loader, void* module, const char* name, F& out) {
  void* p = loader.symbol(module, name);
  if (!p) return false;
  out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

Result<DriverApi, std::string> open() {
  auto& loader = os_loader();
  void* module = loader.load("interception.dll");
  if (!module) {
    auto dir = loader.exe_dir();
    if (!dir) return err(std::string("the driver library is not loaded and the program's folder is unknown"));
    const auto beside = (std::filesystem::path(*dir) / "resources" / "interception" / "interception.dll").string();
    module = loader.load(beside);
    if (!module) return err(std::string("the driver library is not loaded"));
  }
  DriverApi api;
  if (!look_up(loader, module, "interception_create_context", api.create_context) ||
      !look_up(loader, module, "interception_set_filter", api.set_filter) ||
      !look_up(loader, module, "interception_wait", api.wait) ||
      !look_up(loader, module, "interception_receive", api.receive) ||
      !look_up(loader, module, "interception_send", api.send) ||
      !look_up(loader, module, "interception_is_keyboard", api.is_keyboard) ||
      !look_up(loader, module, "interception_is_mouse", api.is_mouse)) {
    loader.unload(module);
    return err(std::string("the driver library lacks an entry point"));
  }
  api.context = api.create_context();
  if (!api.context) {
    // The library is there but its driver is not installed.
    loader.unload(module);
    return err(std::string("the driver is not installed"));
  }
  // The module stays loaded on success, because the returned pointers lead into it.
  return api;
}

}  // namespace kestrune::platform::kbd_driver
