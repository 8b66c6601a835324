// RTCP compound packets from arbitrary bytes: no crash, no sanitizer report,
// and a compound that reads keeps its NACK lists within their bound.

#include <cstdlib>

#include "kestrune-rtc/media.hpp"

using namespace kestrune::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = media::rtcp::parse(std::span<const std::uint8_t>(data, size));
  if (!c) return 0;
  std::size_t seqs = 0;
  for (auto& n : c->nacks) seqs += n.seqs.size();
  if (seqs > media::rtcp::kMaxNackSeqs) std::abort();
  if (c->reports.size() * 24 > size) std::abort();
  return 0;
}
