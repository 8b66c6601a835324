#pragma once
// Finding a decoder for an input format: the first synchronous candidate
// wins; an asynchronous one is only the fallback, and only when allowed.

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "kestrune-render/decode/decode_device.hpp"
#include "platform/decoder.hpp"

namespace kestrune::render::decode {

// First pass: every candidate; second pass: synchronous software ones only.
inline constexpr std::uint32_t kFirstPassFlags =
    platform::kEnumSync | platform::kEnumAsync | platform::kEnumHardware | platform::kEnumSortAndFilter;  // 0x47
inline constexpr std::uint32_t kSecondPassFlags = platform::kEnumSync | platform::kEnumSortAndFilter;  // 0x41

inline constexpr std::string_view kNoDecoder = "no usable video decoder";

constexpr std::uint32_t kAsyncValue = 1;

struct FoundDecoder {
  std::unique_ptr<platform::VideoDecoder> decoder;
  std::string name;
  bool hardware = false;
};

// An error with the fail code and kNoDecoder when no decoder is found.
Result<FoundDecoder, DecoderError> find_decoder_transform(DecodeDevice& device, platform::VideoSubtype subtype,
                                                          bool allow_async);

// Whether a decoder for the format can be opened, learnt without activating
// any candidate: the candidates of both passes are listed, and the first
// synchronous software one whose codec opens answers yes. A hardware
// candidate proves nothing, since only opening its device would tell. The
// library's start-up comes first; its failure is the error.
Result<void, DecoderError> test_open_decoder(DecodeDevice& device, platform::VideoSubtype subtype);

}  // namespace kestrune::render::decode
