// The adapters of part 0 of the table.
#include "app/commands/adapters.hpp"

namespace kestrune::app::commands::detail {
template const Adapter* adapter_part<0>();
}  // namespace kestrune::app::commands::detail
