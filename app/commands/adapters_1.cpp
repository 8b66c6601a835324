// The adapters of part 1 of the table.
#include "app/commands/adapters.hpp"

namespace kestrune::app::commands::detail {
template const Adapter* adapter_part<1>();
}  // namespace kestrune::app::commands::detail
