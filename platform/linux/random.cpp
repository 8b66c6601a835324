#include <sys/random.h>

#include <cerrno>
#include <string>

#include "common/fatal.hpp"
#include "platform/random.hpp"

namespace kestrune::platform {
namespace {

class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal(std::string(kRandomFailedText) + " (os error " + std::to_string(errno) + ")");
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

RandomSource& os_random() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static OsRandom* source = new OsRandom();
  return *source;
}

}  // namespace kestrune::platform
