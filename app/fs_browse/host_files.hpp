#pragma once
// The host's answers to a viewer's file messages: folder listings and single
// file fetches under the host user's home folder, the share box's messages,
// and the file sender's own acknowledgements and resend requests. Every
// message passes the session's files gate first; requests run in tasks of
// their own and file system work on the blocking pool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/fs_browse/browse.hpp"
#include "app/host/handler_contexts.hpp"
#include "app/host/session_registry.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::fs_browse {

namespace wire = core::service::wire;

inline constexpr std::string_view kFsAccessEvent = "fs-access";
inline constexpr std::string_view kKindList = "list";
inline constexpr std::string_view kKindGet = "get";
inline constexpr std::string_view kKindDenied = "denied";

struct FilesContext {
  std::shared_ptr<host::SessionRegistry> registry;
  std::uint64_t sid = 0;
  host::FileGuard guard;
};

// The sensitive list as the listings compare it.
Denylist denylist_of(const host::FileGuard& guard);
bool is_denied(const Denylist& list, std::string_view rel);

void on_host_data(const FilesContext& ctx, wire::DataMsg message);
core::runtime::Task<> serve_list(std::string path, host::FileGuard guard);
core::runtime::Task<> serve_get(std::string path, host::FileGuard guard);
core::runtime::Task<> serve_resend(std::vector<std::uint32_t> missing, std::uint32_t id, host::OutboundSender session);
void report_access(const host::FileGuardShare& event, std::string_view kind, std::string_view path);

}  // namespace kestrune::app::fs_browse
