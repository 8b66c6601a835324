/*
 * Searches the machine's decoder catalogue in two passes, the wide one first.
 * find_decoder_transform activates candidates and returns a live decoder, and relies on its caller
 * to have started the library. test_open_decoder starts the library itself and only test-opens
 * candidates, keeping nothing.
 */
#include "kestrune-render/decode/transform_search.hpp"

#include <optional>

namespace kestrune::render::decode {

Result<FoundDecoder, DecoderError> find_decoder_transform(DecodeDevice& device, platform::VideoSubtype subtype,
                                                          bool allow_async) {
  std::optional<FoundDecoder> fallback;  // the first asynchronous decoder, unlocked
  for (const std::uint32_t flags : {kFirstPassFlags, kSecondPassFlags}) {
    auto listed = device.system().enumerate(subtype, flags);
    // A pass that cannot be listed is skipped, not fatal, so the other pass may still find a
    // decoder.
    if (!listed) continue;
    for (auto& candidate : *listed) {
      if (!candidate) continue;
      auto activated = candidate->activate();
      if (!activated || !*activated) continue;
      std::unique_ptr<platform::VideoDecoder> decoder = std::move(*activated);
      platform::DecoderAttributes* store = decoder->attributes();
      const std::optional<std::uint32_t> async = store ? store->async_value() : std::nullopt;
      // A missing attribute store or an unset value counts as synchronous; only the value 1 marks
      // a decoder as asynchronous.
      if (async != kAsyncValue) {
        // The other candidates and the fallback are released on the way out.
        return FoundDecoder{std::move(decoder), candidate->name(), candidate->hardware()};
      }
      (void)store->set_async_unlock(1);
      // The search goes on after this, since a synchronous decoder found later, even in the second
      // pass, is preferred. Further asynchronous ones are released as the loop moves on.
      if (!fallback) fallback = FoundDecoder{std::move(decoder), candidate->name(), candidate->hardware()};
    }
  }
  if (allow_async && fallback) return std::move(*fallback);
  return err(DecoderError{platform::kDecoderFailCode, std::string(kNoDecoder)});
}

Result<void, DecoderError> test_open_decoder(DecodeDevice& device, platform::VideoSubtype subtype) {
  KR_TRY_VOID(mf_startup_once(device));
  std::optional<DecoderError> last;
  for (const std::uint32_t flags : {kFirstPassFlags, kSecondPassFlags}) {
    auto listed = device.system().enumerate(subtype, flags);
    if (!listed) continue;
    for (auto& candidate : *listed) {
      if (!candidate || candidate->hardware() || candidate->async()) continue;
      auto opened = candidate->test_open();
      if (opened) return {};
      last = std::move(opened).error();
    }
  }
  // Reports the most recent failure to open, or the general error when no candidate qualified for
  // a test.
  return err(last.value_or(DecoderError{platform::kDecoderFailCode, std::string(kNoDecoder)}));
}

}  // namespace kestrune::render::decode
