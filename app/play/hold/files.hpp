#pragma once
// The host's file messages during play: files the host sends are stored,
// acknowledged, asked again for what is missing, and finished into the
// received-files folder; a part a clipboard pull asked for goes to that pull
// instead and shows nothing of its own. The host's acknowledgements and
// resend requests of the viewer's own sends go to the file sender. Nothing
// here waits: finishing runs on the blocking pool and resends in tasks.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "app/file_send/routes.hpp"
#include "app/files/inbound_transfers.hpp"
#include "app/host/inbound_files.hpp"
#include "app/play/hold/hooks.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::play::hold {

inline constexpr std::string_view kFileBeginEvent = "file-begin";

struct HoldFiles {
  files::InboundTransfers transfers;
  std::optional<file_send::SessionSender> queue;  // the play session's data queue
  host::ReceivedDir received_dir;                 // the received-files folder when empty
  core::runtime::Runtime* runtime = nullptr;      // the process's when null
  std::set<std::uint32_t> held_acks;              // acknowledgements held back by their pacing
};

// True for the messages this road takes.
bool is_file_message(const wire::DataMsg& msg);
void handle_file_message(HoldFiles& files, const HoldApp& app, std::uint64_t play_id, wire::DataMsg msg);
// Sends the held acknowledgements whose pacing has passed (the task's fast tick).
void flush_held_acks(HoldFiles& files);
// Lets go of the host's transfers idle for a minute, the begun ones reported
// as failed (the task's statistics tick): a host that falls silent mid-file
// keeps no spool for the rest of the session.
void expire_idle_files(HoldFiles& files, const HoldApp& app, std::uint64_t play_id);

}  // namespace kestrune::app::play::hold
