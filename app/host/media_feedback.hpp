#pragma once
// Two of the viewer's feedback entries on a host session (the statistics
// entry is MediaStatsEntry): the loss report, which asks for retransmissions
// and, with the number 0, for a key frame; and the viewer's own sound, played
// on the host by a player child. Both run on the serve loop's task and hand
// their work to cells, queues and the child without waiting on them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/host/capture_control.hpp"
#include "app/host/mode_watch.hpp"
#include "app/host/serve.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/start_stream.hpp"
#include "app/process/audio_children.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host {

// A key-frame restream is queued at most this often.
inline constexpr std::chrono::milliseconds kKeyFrameRestreamSpacing{1500};

// The current request of the session, or none.
using StreamRequestCell = state::Locked<std::optional<wire::StreamReq>>;

struct MediaNackParts {
  std::shared_ptr<HandleCell> capture;
  std::shared_ptr<StreamRequestCell> request;
  RestreamSender restream;
  std::shared_ptr<MediaNackCell> media_nack_sender;
  const platform::Clock* clock = nullptr;  // the system clock when none
};

// The session's loss report entry.
class MediaNackEntry {
 public:
  explicit MediaNackEntry(MediaNackParts parts);

  void on_media_nack(std::vector<std::uint16_t> numbers);

 private:
  void key_frame();

  MediaNackParts parts_;
  std::optional<platform::MonoTime> last_restream_;
};

// Starts a player reading 48 kHz mono s16le on its input; nothing when none starts.
using PcmPlayerStart = std::function<std::optional<process::AudioChild>()>;

// The session's sound entry: `Audio` and `AudioEnd`.
class SoundEntry {
 public:
  SoundEntry(std::shared_ptr<SessionRegistry> registry, std::uint64_t sid, PcmPlayerStart start = {});
  SoundEntry(SoundEntry&&) noexcept = default;
  SoundEntry& operator=(SoundEntry&&) = delete;
  // The end of the session ends the player as AudioEnd would.
  ~SoundEntry() { on_audio_end(); }

  // Audio while the session may control plays it; otherwise, and for
  // AudioEnd, any player ends. Other messages are ignored.
  void on_message(const wire::DataMsg& message);
  void on_audio(ByteView samples);
  void on_audio_end();

  bool playing() const { return player_.has_value(); }

 private:
  std::shared_ptr<SessionRegistry> registry_;
  std::uint64_t sid_ = 0;
  PcmPlayerStart start_;
  std::optional<process::AudioChild> player_;
};

}  // namespace kestrune::app::host
