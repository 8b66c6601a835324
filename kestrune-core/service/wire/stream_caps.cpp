/*
 * Passes the records' JSON calls to the generic binding and reduces a list of display modes to
 * distinct sizes. Filtering and removing repeats come before the sort, and the cut comes last, so
 * the limit drops the sizes with the fewest pixels.
 */
#include "kestrune-core/service/wire/stream_caps.hpp"

#include <algorithm>

namespace kestrune::core::service::wire {

void DisplayInfo::write_json(json::Writer& w, const DisplayInfo& d) { json::write(w, d); }
bool DisplayInfo::read_json(json::Reader& r, DisplayInfo& out) { return json::read(r, out); }
void StreamCaps::write_json(json::Writer& w, const StreamCaps& caps) { json::write(w, caps); }
bool StreamCaps::read_json(json::Reader& r, StreamCaps& out) { return json::read(r, out); }
void WindowInfo::write_json(json::Writer& w, const WindowInfo& win) { json::write(w, win); }
bool WindowInfo::read_json(json::Reader& r, WindowInfo& out) { return json::read(r, out); }

std::vector<SizePair> select_display_modes(const std::vector<DisplayMode>& modes,
                                           std::optional<std::uint32_t> current_bits_per_pixel) {
  std::vector<SizePair> out;
  for (const auto& m : modes) {
    if (current_bits_per_pixel && m.bits_per_pixel != *current_bits_per_pixel) continue;
    if (m.width == 0 || m.height == 0) continue;
    const SizePair p{m.width, m.height};
    // Modes that differ only in colour depth give the same size; the first one keeps its place.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const SizePair& a, const SizePair& b) {
    // The product needs 64 bits: 65536 by 65536 would wrap to 0 in 32.
    return std::uint64_t{a.first} * a.second > std::uint64_t{b.first} * b.second;
  });
  if (out.size() > kMaxDisplayModes) out.resize(kMaxDisplayModes);
  return out;
}

}  // namespace kestrune::core::service::wire
