/*
 * Ends sessions through their kick entries and keeps the bounded chat log.
 */
#include "app/host/session_tables.hpp"

namespace kestrune::app::host {

bool KickTable::fire(std::uint64_t sid) {
  auto entry = take(sid);
  if (!entry) return false;
  entry->kick.send(Kick{});
  return true;
}

std::string_view cut_text_at(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out: for "abcé" (5 bytes) and limit 4 it is a continuation
  // byte, so end drops to 3 and "abc" remains.
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string ChatLog::append_chat(std::string peer, std::string text, std::uint8_t direction) {
  if (text.size() > kChatTextLimit) text.resize(cut_text_at(text, kChatTextLimit).size());
  std::string kept = text;
  // Declared outside the lock's scope, so evicted entries are destroyed after the mutex is
  // released.
  std::deque<ChatEntry> dropped;
  {
    std::scoped_lock lock(mu_);
    log_.push_back(ChatEntry{std::move(peer), std::move(text), direction});
    while (log_.size() > kChatLogLimit) {
      dropped.push_back(std::move(log_.front()));
      log_.pop_front();
    }
  }
  return kept;
}

std::vector<ChatEntry> ChatLog::entries() const {
  std::scoped_lock lock(mu_);
  return {log_.begin(), log_.end()};
}

}  // namespace kestrune::app::host
