#include "app/host/handler_contexts.hpp"

#include <utility>

#include "platform/random.hpp"

namespace kestrune::app::host {

SeededIdHash SeededIdHash::random() {
  SeededIdHash h;
  std::array<std::uint8_t, 8> b{};
  platform::os_random().fill(b);
  for (auto x : b) h.seed = (h.seed << 8) | x;
  return h;
}

std::size_t SeededIdHash::operator()(std::uint32_t id) const {
  // splitmix64 over the seeded id.
  std::uint64_t z = seed + id + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

FileReceiveContext file_receive_context(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                                        std::uint64_t sid) {
  InboundTransfers t{decltype(InboundTransfers::transfers)(0, SeededIdHash::random()),
                     decltype(InboundTransfers::progress)(0, SeededIdHash::random())};
  return FileReceiveContext{std::move(app), std::move(peer), std::move(t), outbound, sid};
}

RecordingContext recording_context(shell::AppHandle app, std::string peer, std::uint64_t sid, platform::MonoTime now) {
  auto cell = std::make_shared<RecordingCell>();
  cell->state = RecordingState{now, false};
  RecordingShare share{std::move(app), std::move(peer), std::move(cell), sid};
  RecordingShare copy = share;
  return RecordingContext{std::move(share), std::move(copy), false};
}

RestartContext restart_context(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                               std::shared_ptr<SessionRegistry> registry, std::uint64_t sid) {
  return RestartContext{std::move(app), std::move(peer), std::nullopt, outbound, std::move(registry), sid,
                        std::make_shared<std::atomic<bool>>(false), sid};
}

FileGuard file_guard(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                     std::shared_ptr<const SensitiveList> sensitive, std::uint64_t sid) {
  return FileGuard{outbound, std::move(sensitive),
                   std::make_shared<const FileGuardShare>(FileGuardShare{std::move(app), std::move(peer), sid})};
}

}  // namespace kestrune::app::host
