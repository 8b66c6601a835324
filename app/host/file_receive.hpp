#pragma once
// The host's handler of the files a viewer sends: FileBegin, FileChunk and
// FileEnd into the session's inbound table, acknowledgements and resend
// requests offered to the session's queue without waiting, progress to the
// pages, and finished files handed to a finishing job or to the clipboard
// pull that asked for them.

#include <string_view>

#include "app/host/handler_contexts.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::host::handlers {

inline constexpr std::string_view kFileLogTarget = "kestrune_app::host::files";
inline constexpr std::string_view kChunksLostLog = "file receive: chunks lost, asking again";

void receive_file(FileReceiveContext& ctx, core::service::wire::DataMsg message);

}  // namespace kestrune::app::host::handlers
