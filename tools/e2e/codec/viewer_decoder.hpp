#pragma once
// The viewer's decoding on this road: kestrune-render's own decoder (the
// first one the machine's catalogue offers, made with the viewer's hints),
// and its pictures turned back into BGRX for reading (libswscale, BT.601 in
// the range the picture says).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "platform/picture.hpp"
#include "tools/e2e/pattern_layout.hpp"

namespace kestrune::tools::e2e {

class ViewerDecoder {
 public:
  static Result<std::unique_ptr<ViewerDecoder>, std::string> open();
  ~ViewerDecoder();
  ViewerDecoder(const ViewerDecoder&) = delete;
  ViewerDecoder& operator=(const ViewerDecoder&) = delete;

  // The decoder the viewer's search chose.
  const std::string& name() const;
  // Every picture one access unit gives.
  Result<std::vector<platform::DecodedPicture>, std::string> decode(ByteView unit, std::uint32_t rtp_timestamp);

 private:
  struct State;
  explicit ViewerDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

Result<Picture, std::string> to_bgrx(const platform::DecodedPicture& picture);

}  // namespace kestrune::tools::e2e
