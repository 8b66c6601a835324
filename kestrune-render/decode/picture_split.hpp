#pragma once
// The pictures in one access unit. A unit normally holds one; when the end
// of a picture was lost on the way (a marked packet whose payload was
// discarded), the next picture joins it, and the decoder is given the two
// one after the other, as it would have received them.

#include <vector>

#include "common/bytes.hpp"
#include "kestrune-render/stream/video_codec.hpp"

namespace kestrune::render::decode {

// Annex B units split where a new picture begins: a slice that starts a
// picture, or a parameter set, delimiter or SEI after a slice. AV1 units
// stay whole (the decoder takes several temporal units in one piece).
std::vector<ByteView> split_pictures(ByteView unit, stream::VideoCodec codec);

}  // namespace kestrune::render::decode
