#pragma once
// The dispatcher's adapters, one per row, come in parts: each part
// (adapters_<n>.cpp) instantiates the decoding and the task of its share of
// the table, so no one unit compiles them all.

#include <cstddef>
#include <memory>

#include "app/commands/dispatcher.hpp"

namespace kestrune::app::commands::detail {

using Adapter = void (*)(const std::shared_ptr<const Registry>&, const core::runtime::Executor&,
                         const core::runtime::Runtime*, Invoke&&);

// Two parts: since a row costs little (row lookups are constant), each
// further part would cost more in the headers it parses than it spreads.
inline constexpr std::size_t kAdapterParts = 2;

// The first row of a part (part kAdapterParts is the end of the table).
constexpr std::size_t adapter_part_begin(std::size_t part) { return kCommandCount * part / kAdapterParts; }

// The adapters of part P's rows, in table order; instantiated in adapters_<P>.cpp.
template <std::size_t P>
const Adapter* adapter_part();

}  // namespace kestrune::app::commands::detail
