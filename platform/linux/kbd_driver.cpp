#include <atomic>

#include "platform/kbd_driver.hpp"

namespace kestrune::platform::kbd_driver {

namespace {

// No filter driver a user program may rely on exists here: nothing loads.
class NoDriverLoader final : public Loader {
 public:
  void* load(const std::string&) override { return nullptr; }
  void* symbol(void*, const char*) override { return nullptr; }
  void unload(void*) override {}
  std::optional<std::string> exe_dir() override { return std::nullopt; }
};

std::atomic<Loader*> replaced{nullptr};

}  // namespace

Loader& os_loader() {
  static NoDriverLoader loader;
  if (auto* r = replaced.load()) return *r;
  return loader;
}

void set_loader(Loader* loader) { replaced.store(loader); }

}  // namespace kestrune::platform::kbd_driver
