#pragma once
// The video presenter: converts a decoded picture to RGB on the GPU in one
// pass (its planes uploaded as textures, a shader at BT.601, limited range
// unless the picture says full range) and draws it into the destination
// rectangle of the back buffer for the scaling mode, over opaque black.
// `create` and `resize` refuse sizes of 0 or beyond what the device allows
// and then keep what they had.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-render/win/process_state.hpp"
#include "platform/picture.hpp"
#include "platform/present.hpp"

namespace kestrune::render::win {

using platform::DecodedPicture;
using platform::GpuDevice;
using platform::GpuError;

inline constexpr std::string_view kBadVideoSize = "the picture size is 0 or larger than the device allows";
inline constexpr std::string_view kPictureMismatch = "the picture does not match the presenter's input";

class VideoPresenter {
 public:
  // A program per pixel format and range.
  static constexpr std::size_t kProgramCount = 8;

  static Result<VideoPresenter, GpuError> create(GpuDevice& device, std::uint32_t input_width,
                                                 std::uint32_t input_height, std::uint32_t output_width,
                                                 std::uint32_t output_height);
  Result<void, GpuError> resize(GpuDevice& device, std::uint32_t input_width, std::uint32_t input_height,
                                std::uint32_t output_width, std::uint32_t output_height);
  // The picture must have the input size.
  Result<void, GpuError> blit(GpuDevice& device, const DecodedPicture& picture, platform::GpuBackBuffer& output,
                              ScaleMode mode);

  std::uint32_t input_width() const { return input_width_; }
  std::uint32_t input_height() const { return input_height_; }
  std::uint32_t output_width() const { return output_width_; }
  std::uint32_t output_height() const { return output_height_; }

 private:
  VideoPresenter() = default;
  Result<void, GpuError> load_planes(GpuDevice& device, const DecodedPicture& picture);

  // One per pixel format and range (limited, full), in the order of the
  // formats Yuv420p, Nv12, Yuv420p10, P010.
  std::array<std::unique_ptr<platform::GpuProgram>, kProgramCount> programs_;
  std::unique_ptr<platform::GpuInputLayout> input_layout_;
  std::unique_ptr<platform::GpuSampler> sampler_;
  std::unique_ptr<platform::GpuBuffer> constants_;
  std::unique_ptr<platform::GpuBuffer> corners_;
  std::unique_ptr<platform::GpuBuffer> indices_;
  std::array<std::unique_ptr<platform::GpuTexture>, 3> planes_;
  // The picture whose planes the textures hold; kept so its pixels cannot
  // change or be reused under the same address while it is compared.
  std::shared_ptr<const void> loaded_;
  std::array<const std::uint8_t*, 3> loaded_planes_{};
  std::uint32_t input_width_ = 0;
  std::uint32_t input_height_ = 0;
  std::uint32_t output_width_ = 0;
  std::uint32_t output_height_ = 0;
};

}  // namespace kestrune::render::win
