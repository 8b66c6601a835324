/*
 * Creates the process's one DecodeDevice on first use and funnels the decoding library's start-up
 * through it.
 */
#include "kestrune-render/decode/decode_device.hpp"

namespace kestrune::render::decode {

DecodeDevice& process_device() {
  static DecodeDevice device(platform::os_decoders());
  return device;
}

Result<void, DecoderError> mf_startup_once(DecodeDevice& device) {
  std::call_once(device.started_, [&] {
    auto started = device.system_.startup();
    if (!started) device.startup_error_ = std::move(started).error();
  });
  // call_once has returned by now, so the stored outcome is final and needs no lock; later calls
  // need it too, hence the dereference without a move.
  if (device.startup_error_) return err(*device.startup_error_);
  return {};
}

}  // namespace kestrune::render::decode
