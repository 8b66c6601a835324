#pragma once
// What the viewer's decoders are built on: the machine's decoder catalogue
// and the decoding library's start-up outcome, which is set on first use and
// then kept for the life of the process.

#include <mutex>
#include <optional>

#include "common/result.hpp"
#include "platform/decoder.hpp"

namespace kestrune::render::decode {

using platform::DecoderError;

class DecodeDevice {
 public:
  explicit DecodeDevice(platform::DecoderSystem& system) : system_(system) {}
  DecodeDevice(const DecodeDevice&) = delete;
  DecodeDevice& operator=(const DecodeDevice&) = delete;

  platform::DecoderSystem& system() const { return system_; }

 private:
  friend Result<void, DecoderError> mf_startup_once(DecodeDevice& device);

  platform::DecoderSystem& system_;
  std::once_flag started_;
  std::optional<DecoderError> startup_error_;  // written once, under started_
};

// The process's device over this machine's decoders.
DecodeDevice& process_device();

// Starts the decoding library on the first call; every later call answers
// the same outcome without trying again.
Result<void, DecoderError> mf_startup_once(DecodeDevice& device = process_device());

}  // namespace kestrune::render::decode
