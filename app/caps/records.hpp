#pragma once
// The local capability record: the encoder families and decoders of this
// machine, as the pages and the host's choices read them.

#include <string>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::app::caps {

namespace json = core::json;

struct EncoderCap {
  std::string id;
  std::string backend;
  std::vector<std::string> codecs;
  friend bool operator==(const EncoderCap&, const EncoderCap&) = default;
};
KR_JSON_RECORD(EncoderCap, "struct EncoderCap", json::field("id", &EncoderCap::id),
               json::field("backend", &EncoderCap::backend), json::field("codecs", &EncoderCap::codecs))

// The members the codec plan reads come first, so that it can name them
// alone; the page gets them in the order of the record below.
struct DecoderCap {
  std::string codec;
  bool ok = false;
  std::vector<std::string> incompatible_with;
  std::string name;
  bool hw = false;
  std::string tier;
  friend bool operator==(const DecoderCap&, const DecoderCap&) = default;
};
KR_JSON_RECORD(DecoderCap, "struct DecoderCap", json::field("codec", &DecoderCap::codec),
               json::field("ok", &DecoderCap::ok), json::field("name", &DecoderCap::name),
               json::field("hw", &DecoderCap::hw), json::field("tier", &DecoderCap::tier),
               json::field("incompatible_with", &DecoderCap::incompatible_with))

struct LocalCaps {
  std::string platform;
  std::vector<EncoderCap> encoders;
  std::vector<DecoderCap> decoders;
  friend bool operator==(const LocalCaps&, const LocalCaps&) = default;
};
KR_JSON_RECORD(LocalCaps, "struct LocalCaps", json::field("platform", &LocalCaps::platform),
               json::field("encoders", &LocalCaps::encoders), json::field("decoders", &LocalCaps::decoders))

}  // namespace kestrune::app::caps
