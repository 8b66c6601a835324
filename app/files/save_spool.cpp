#include "app/files/save_spool.hpp"

namespace kestrune::app::files {

std::optional<std::filesystem::path> save_spool_as(InboundTransfer& transfer, const std::filesystem::path& folder,
                                                   std::string_view name, std::uint64_t size) {
  if (!join_writer(transfer)) return std::nullopt;
  // The spool holds exactly the distinct chunks; anything else is not this file.
  if (transfer.stored != size) return std::nullopt;
  return finish_inbound_file(folder, name, spool_reader(transfer));
}

}  // namespace kestrune::app::files
