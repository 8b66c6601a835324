#pragma once
// The adapters themselves; only the part units (adapters_<n>.cpp) include this.

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "app/commands/adapter_parts.hpp"

namespace kestrune::app::commands::detail {

template <class R>
void adapt(const std::shared_ptr<const Registry>& registry, const core::runtime::Executor& executor,
           const core::runtime::Runtime* runtime, Invoke&& inv) {
  if constexpr (R::kind == Kind::Sync) {
    run_sync<R>(registry->template body<R>(), inv);
  } else {
    // The task owns the call from here; the registry outlives it.
    core::runtime::spawn(executor, run_async<R>(registry, &registry->template body<R>(), std::move(inv), runtime),
                         R::name);
  }
}

template <std::size_t Begin, std::size_t... I>
constexpr std::array<Adapter, sizeof...(I)> make_adapters(std::index_sequence<I...>) {
  return {&adapt<rows::All::at<Begin + I>>...};
}

template <std::size_t P>
const Adapter* adapter_part() {
  constexpr std::size_t begin = adapter_part_begin(P);
  static constexpr auto adapters = make_adapters<begin>(std::make_index_sequence<adapter_part_begin(P + 1) - begin>{});
  return adapters.data();
}

}  // namespace kestrune::app::commands::detail
