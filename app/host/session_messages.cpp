#include "app/host/session_messages.hpp"

#include <chrono>
#include <optional>
#include <variant>
#include <utility>

#include "app/account/account.hpp"
#include "app/clipboard/host.hpp"
#include "app/connections/connections.hpp"
#include "app/host/session_end.hpp"
#include "app/host/terminal_notice.hpp"
#include "app/remote_terminal/host_hooks.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"

namespace kestrune::app::host {

namespace {

using core::json::Value;

Value peer_text_object(std::string_view first_key, std::string_view first, std::string_view second_key,
                       std::string_view second) {
  Value::Object o;
  o.push_back({std::string(first_key), Value(first)});
  o.push_back({std::string(second_key), Value(second)});
  return Value(std::move(o));
}

Value pair_array(std::string_view a, std::string_view b) { return Value(Value::Array{Value(a), Value(b)}); }

// The terminal slot: the host starts on the first terminal message and its
// queue end is kept for the rest of the session.
struct TerminalEntry {
  TerminalStart start;
  OutboundSender outbound;
  std::shared_ptr<std::optional<core::terminal::HostSender>> slot;

  void operator()(wire::DataMsg message) const {
    if (!*slot) *slot = start(outbound);
    // Never waits: a full or closed queue drops the message.
    (void)(*slot)->try_send(std::move(message));
  }
};

// The gate of browser offers: one admitted per kOfferSpacing, counted in whole seconds.
struct OfferGate {
  platform::Clock* clock;
  std::shared_ptr<std::optional<platform::MonoTime>> last_admitted;
  std::uint64_t sid;
  std::optional<core::connection::SocketAddress> relay_ip;
  BrowserSender loopback;
  OutboundSender outbound;
  AnswerBrowserOffer answer;

  void operator()(wire::DataMsg message) const {
    auto* offer = std::get_if<wire::RtcOffer>(&message);
    if (!offer) return;
    core::log::info(kWebrtcLogTarget, kOfferInLog, {{"sid", sid}, {"sdp_len", offer->sdp.size()}});
    const platform::MonoTime now = clock->now();
    if (*last_admitted &&
        std::chrono::duration_cast<std::chrono::seconds>(now - **last_admitted) < kOfferSpacing) {
      core::log::info(kWebrtcLogTarget, kOfferTooSoonLog, {{"sid", sid}});
      return;
    }
    *last_admitted = now;
    if (!answer) {
      core::log::info(kWebrtcLogTarget, kOfferNoAnswerLog, {{"sid", sid}});
      return;
    }
    answer(BrowserOffer{std::move(*offer), sid, relay_ip, loopback, outbound});
  }
};

}  // namespace

TerminalStart session_terminal_start(const shell::AppHandle& app, std::shared_ptr<SessionRegistry> registry,
                                     std::uint64_t sid, std::string peer) {
  return [app, registry = std::move(registry), sid, peer = std::move(peer)](OutboundSender outbound) {
    auto hooks = remote_terminal::host_hooks(app, registry, sid, host_terminal_notice(app, peer, sid));
    return core::terminal::host_new(std::move(hooks), std::move(outbound));
  };
}

void fill_session_messages(HostHandlers& h, SessionMessageParts p) {
  const auto app = p.app;
  const auto peer = p.peer;
  const auto registry = p.registry ? p.registry : std::make_shared<SessionRegistry>();
  const auto sid = p.sid;

  h.clipboard = [app, peer, registry, sid](std::string text) {
    // A view-only or game-mode session may not reach the host's clipboard: dropped without a word.
    if (session_refusal(*registry, sid)) return;
    // The watch must not offer the viewer's own text back once it lands here.
    clipboard::note_own_text(text);
    shell::emit_all(app, kClipboardEvent, peer_text_object("peer", peer, "text", text));
  };

  const auto chat_log = p.chat_log ? p.chat_log : std::make_shared<ChatLog>();
  // A non-owning alias of the process gate, which is never destroyed.
  const auto attention = p.attention ? p.attention
                                     : std::shared_ptr<connections::AttentionGate>(
                                           std::shared_ptr<void>(), &connections::process_attention_gate());
  platform::Clock* const chat_clock = p.clock ? p.clock : &platform::system_clock();
  h.chat = [app, peer, chat_log, attention, chat_clock](std::string text) {
    const std::string kept = chat_log->append_chat(peer, std::move(text), 0);
    connections::request_attention(app, *attention, *chat_clock);
    shell::emit_all(app, kHostChatEvent, peer_text_object("peer", peer, "text", kept));
  };

  // The one camera entry answers whether the session may control; a camera
  // frame or its end changes nothing here.
  h.camera = [registry, sid](std::optional<Bytes>) { (void)session_may_control(*registry, sid); };

  auto is_guest = p.is_guest ? p.is_guest : [](const shell::AppHandle& a) { return account::state(a).is_guest(); };
  h.reverse_request = [app, peer, is_guest](std::string id) {
    if (is_guest(app)) {
      core::log::info(kHostLogTarget, kReverseGuestLog);
      return;
    }
    shell::emit_all(app, kReverseRequestEvent, peer_text_object("id", id, "peer", peer));
  };

  const auto profiles = p.profiles ? p.profiles : std::make_shared<PeerProfileTable>();
  h.avatar = [app, peer, profiles](Bytes picture) {
    std::string url = core::service::wire::avatar_data_url(picture);
    profiles->with([&](auto& map) { map[peer].picture = url; });
    shell::emit_all(app, kPeerAvatarEvent, peer_text_object("peer", peer, "dataUrl", url));
  };
  h.peer_name = [app, peer, profiles](std::string name) {
    profiles->with([&](auto& map) { map[peer].name = name; });
    shell::emit_all(app, kPeerNameEvent, pair_array(peer, name));
  };

  const auto peer_ids = p.peer_ids ? p.peer_ids : std::make_shared<PeerClientIds>();
  h.peer_id = [app, peer, peer_ids](std::string id) {
    peer_ids->insert(peer, id);
    shell::emit_all(app, kPeerIdEvent, pair_array(peer, id));
  };

  // The host takes no screenshots for a viewer.
  h.screenshot = [](wire::DataMsg) {};

  h.rtc_offer = OfferGate{p.clock ? p.clock : &platform::system_clock(),
                          std::make_shared<std::optional<platform::MonoTime>>(), sid, p.relay_ip, p.loopback,
                          p.outbound, std::move(p.answer_offer)};

  ClaimStart start_claim = p.start_claim ? std::move(p.start_claim) : [app](account::guest_agent::ClaimRequest c) {
    core::runtime::spawn(account::guest_agent::accept_claim(app, std::move(c)), "guest agent claim");
  };
  h.agent_claim = [registry, sid, outbound = p.outbound, start_claim = std::move(start_claim)](wire::AgentClaim m) {
    // Read once, as the claim comes in; a session without an entry has no rights.
    const bool view_only = registry->with([&](const auto& entries) {
      const auto it = entries.find(sid);
      return it == entries.end() || it->second.view_only;
    });
    start_claim(account::guest_agent::ClaimRequest{std::move(m.token), sid, view_only, outbound});
  };

  TerminalStart start = p.start_terminal ? std::move(p.start_terminal) : session_terminal_start(app, registry, sid, peer);
  h.term = TerminalEntry{std::move(start), std::move(p.outbound),
                         std::make_shared<std::optional<core::terminal::HostSender>>()};
}

}  // namespace kestrune::app::host
