// Data channel OPEN messages from arbitrary bytes: no crash, no sanitizer
// report, and an OPEN that reads writes back to the same bytes' fields.

#include <cstdlib>

#include "kestrune-rtc/dcep.hpp"

using namespace kestrune::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto open = dcep::parse_open({data, size});
  if (!open) return 0;
  if (12 + open->label.size() + open->protocol.size() > size) std::abort();
  auto again = dcep::parse_open(dcep::write_open(*open));
  if (!again || again->label != open->label || again->protocol != open->protocol || again->ordered != open->ordered ||
      again->reliability != open->reliability || again->reliability_value != open->reliability_value)
    std::abort();
  return 0;
}
