#pragma once
// Video decoders of the machine, shaped as a decoder catalogue: an
// enumeration lists the candidates for an input format in order of
// preference, each activated into a decoder that takes one access unit at a
// time and then gives back its pictures until it wants more input.
//
// A decoder may be synchronous or asynchronous; which it is, its attribute
// store says once it is activated (a decoder without a store, or without the
// value, is synchronous). An asynchronous decoder must be unlocked before
// use. Errors are values carrying the failing call's code and its text.
//
// Real: libavcodec (VAAPI candidates first where a render node exists, then
// the software decoders), all synchronous. Simulated: sim/decoder.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/picture.hpp"

namespace kestrune::platform {

// The input format an enumeration asks for.
enum class VideoSubtype : std::uint8_t { H264, Hevc, Av1 };

struct DecoderError {
  std::uint32_t code = 0;  // the failing call's code
  std::string message;     // its text

  // "message (0x" eight upper-case hex digits ")".
  std::string to_string() const;
  friend bool operator==(const DecoderError&, const DecoderError&) = default;
};

// Codes of failures that no library call reports.
inline constexpr std::uint32_t kDecoderFailCode = 0x80004005;        // nothing usable
inline constexpr std::uint32_t kDecoderInvalidArgCode = 0x80070057;  // an argument out of range
inline constexpr std::uint32_t kDecoderNoObjectCode = 0x80004003;    // success without an object

// Enumeration flags: which candidates a pass admits.
inline constexpr std::uint32_t kEnumSync = 0x01;
inline constexpr std::uint32_t kEnumAsync = 0x02;
inline constexpr std::uint32_t kEnumHardware = 0x04;
inline constexpr std::uint32_t kEnumSortAndFilter = 0x40;

// Whether a pass with these flags lists a candidate of this kind: hardware
// candidates need the hardware flag, and each needs its own sync or async flag.
bool decoder_admitted(std::uint32_t flags, bool async, bool hardware);

// The attribute store of an activated decoder.
class DecoderAttributes {
 public:
  virtual ~DecoderAttributes() = default;
  // The decoder's asynchronous value; absent when the store has none.
  virtual std::optional<std::uint32_t> async_value() const = 0;
  virtual Result<void, DecoderError> set_async_unlock(std::uint32_t value) = 0;
};

// What the caller tells a decoder before streaming: size and rate are hints
// only; the real size comes with the pictures.
struct DecoderInput {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
};

// One step of draining a decoder.
struct NeedMoreInput {};
struct NoPicture {};  // the step gave nothing, or a picture that could not be taken out
using DecoderOutput = std::variant<NeedMoreInput, NoPicture, DecodedPicture>;

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // Null when the decoder has no attribute store.
  virtual DecoderAttributes* attributes() = 0;
  // Sets the input type and starts streaming for low delay.
  virtual Result<void, DecoderError> start(const DecoderInput& input) = 0;
  // One access unit, copied; `time` in 100-ns units.
  virtual Result<void, DecoderError> send(ByteView unit, std::int64_t time) = 0;
  virtual Result<DecoderOutput, DecoderError> receive() = 0;
};

class DecoderCandidate {
 public:
  virtual ~DecoderCandidate() = default;
  virtual const std::string& name() const = 0;
  virtual bool async() const = 0;
  virtual bool hardware() const = 0;
  // May answer success with no decoder, which the caller counts as a failure.
  virtual Result<std::unique_ptr<VideoDecoder>, DecoderError> activate() = 0;
  // Opens the candidate's codec in software and closes it again, to learn
  // that it can decode; no device is opened. A hardware candidate answers
  // an error without trying.
  virtual Result<void, DecoderError> test_open() = 0;
};

using DecoderCandidates = std::vector<std::unique_ptr<DecoderCandidate>>;

class DecoderSystem {
 public:
  virtual ~DecoderSystem() = default;
  // The decoding library's start-up; the caller keeps the first outcome.
  virtual Result<void, DecoderError> startup() = 0;
  // The candidates the flags admit, in order; an entry may be null.
  virtual Result<DecoderCandidates, DecoderError> enumerate(VideoSubtype subtype, std::uint32_t flags) = 0;
};

// This machine's decoders.
DecoderSystem& os_decoders();

// The same catalogue with hardware candidates for these render node paths
// (tests give paths of their own).
std::unique_ptr<DecoderSystem> libav_decoders(std::vector<std::string> render_nodes);

}  // namespace kestrune::platform
