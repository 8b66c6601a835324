#pragma once
// The viewer program's word that it skips to a key picture: the status
// reader sets the want, and the hold task asks the host for a key frame at
// its next fast tick, through the same request as after unrepaired loss
// (MediaNack [0]) and under the same once-a-second spacing.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "app/play/hold/media.hpp"

namespace kestrune::app::play::hold {

// Set by the status reader, taken by the hold task.
using KeyWanted = std::shared_ptr<std::atomic<bool>>;

// With a want and a whole second since `last_keyframe_request`: the
// request, and both renewed. Within the second the want waits for the next
// tick. Nothing without a want or a link; a failed send is ignored.
boost::asio::awaitable<void> viewer_key_request(const MediaEnv& env, std::atomic<bool>* wanted,
                                                MonoTime& last_keyframe_request);

}  // namespace kestrune::app::play::hold
