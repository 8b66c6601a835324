/*
 * Renders the session list as JSON text through the record bindings of ConnectionEntry.
 */
#include "kestrune-core/service/wire/connection_entry.hpp"

namespace kestrune::core::service::wire {

std::string connection_list_json(const std::vector<ConnectionEntry>& entries) { return json::to_text(entries); }

}  // namespace kestrune::core::service::wire
