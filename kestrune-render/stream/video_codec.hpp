#pragma once

#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::render::stream {

using core::pipeline::VideoCodec;

}  // namespace kestrune::render::stream
