#pragma once

#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::capture::rtp {

using core::pipeline::VideoCodec;

}  // namespace kestrune::capture::rtp
