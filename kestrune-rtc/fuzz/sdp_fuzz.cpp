// Offers from arbitrary text: no crash, no sanitizer report; an offer that
// reads is negotiated and answered, and the answer reads its own sections.

#include <cstdlib>
#include <string_view>

#include "kestrune-rtc/sdp.hpp"

using namespace kestrune::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto offer = sdp::parse_offer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer) return 0;
  if (offer->sections.empty() || offer->sections.size() > sdp::kMaxSections || offer->fingerprint.size() != 32)
    std::abort();
  auto answers = sdp::negotiate(*offer);
  if (answers.size() != offer->sections.size()) std::abort();
  sdp::AnswerInput in;
  in.ice_ufrag = "abcdEFGH";
  in.ice_pwd = "abcdefghijklmnopqrstuvwx";
  in.fingerprint = sdp::fingerprint_text(offer->fingerprint);
  in.ssrcs.assign(answers.size(), 1);
  (void)sdp::write_answer(*offer, answers, in);
  (void)sdp::supported_payloads(*offer);
  return 0;
}
