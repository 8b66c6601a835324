// STUN messages from arbitrary bytes: no crash, no sanitizer report, and a
// message that reads has every attribute inside its bytes.

#include <cstdlib>

#include "kestrune-rtc/stun.hpp"

using namespace kestrune::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = stun::parse(in);
  if (!m) return 0;
  for (auto& a : m->attributes)
    if (a.value.data() < data || a.value.data() + a.value.size() > data + size) std::abort();
  (void)stun::check_integrity(*m, "fuzzfuzzfuzzfuzzfuzzfuzz");
  (void)stun::check_fingerprint(*m);
  return 0;
}
