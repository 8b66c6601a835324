#include "app/host/media_feedback.hpp"

#include <algorithm>
#include <utility>

#include "kestrune-core/runtime/executor.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::host {

MediaNackEntry::MediaNackEntry(MediaNackParts parts) : parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = &platform::system_clock();
}

void MediaNackEntry::on_media_nack(std::vector<std::uint16_t> numbers) {
  if (std::find(numbers.begin(), numbers.end(), std::uint16_t{0}) != numbers.end()) key_frame();
  // In every case the list (0 included) goes to the forwarder, which serves
  // 0 like any other number.
  if (!parts_.media_nack_sender) return;
  parts_.media_nack_sender->with([&](std::optional<MediaNackSender>& sender) {
    if (sender) (void)sender->try_send(std::move(numbers));
  });
}

void MediaNackEntry::key_frame() {
  if (parts_.capture) {
    std::scoped_lock hold(parts_.capture->mu);
    if (parts_.capture->handle && parts_.capture->handle->is_alive()) parts_.capture->handle->request_idr();
  }
  if (!parts_.request) return;
  // On the ffmpeg road a restream is how a key frame is had; spaced so a
  // burst of requests restarts the encoder once.
  parts_.request->with([&](std::optional<wire::StreamReq>& current) {
    if (!current) return;
    const platform::MonoTime now = parts_.clock->now();
    if (last_restream_ && now - *last_restream_ < kKeyFrameRestreamSpacing) return;
    if (current->game_mode || current->loss_recovery != core::pipeline::GopMode::normal) return;
    if (!parts_.restream) return;
    wire::StreamReq copy = *current;
    if (parts_.restream.try_send(std::move(copy)) == core::runtime::TrySend::Sent) last_restream_ = now;
  });
}

SoundEntry::SoundEntry(std::shared_ptr<SessionRegistry> registry, std::uint64_t sid, PcmPlayerStart start)
    : registry_(std::move(registry)), sid_(sid), start_(std::move(start)) {
  if (!start_) start_ = [] { return process::pcm_player_command(); };
}

void SoundEntry::on_message(const wire::DataMsg& message) {
  if (const auto* audio = std::get_if<wire::Audio>(&message)) {
    on_audio(audio->value);
  } else if (std::holds_alternative<wire::AudioEnd>(message)) {
    on_audio_end();
  }
}

void SoundEntry::on_audio(ByteView samples) {
  if (!registry_ || !session_may_control(*registry_, sid_)) {
    on_audio_end();
    return;
  }
  if (!player_) {
    player_ = start_();
    if (!player_) return;
  }
  if (!platform::write_all(player_->input, samples)) on_audio_end();
}

void SoundEntry::on_audio_end() {
  if (!player_) return;
  if (!player_->input.valid() && !player_->child.holds()) {
    player_.reset();  // a moved-from player
    return;
  }
  process::AudioChild player = std::move(*player_);
  player_.reset();
  // Its input closed, the player plays what it holds and exits; it is reaped
  // off the serve task, never killed.
  player.input.reset();
  if (!player.child.holds()) return;
  core::runtime::spawn_blocking([child = std::move(player.child)]() mutable { process::OwnedChild::wait(std::move(child)); });
}

}  // namespace kestrune::app::host
