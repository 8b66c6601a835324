#pragma once
// Runs one browser peer: datagrams, encoder packets and the engine's timer
// in, the engine's outputs out, until the peer ends.

#include <chrono>
#include <memory>
#include <string_view>

#include "app/host/webrtc/browser_link.hpp"
#include "app/host/webrtc/session.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::host::webrtc {

inline constexpr std::string_view kDidNotConnectLog = "webrtc: the browser did not connect";
// More than this without the connection ends the peer.
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::size_t kPeerReceiveBufferBytes = 2048;

core::runtime::Task<> drive_peer(std::unique_ptr<RtcPeer> peer, core::runtime::Receiver<MediaItem> media,
                                 core::runtime::Clock& clock);

}  // namespace kestrune::app::host::webrtc
