/*
 * Compiles both packet variants here once, matching the header's extern template lines.
 */
#include "kestrune-render/stream/reorder_buffer.hpp"

namespace kestrune::render::stream {

template class BasicReorderBuffer<Bytes>;
template class BasicReorderBuffer<std::shared_ptr<const Bytes>>;

}  // namespace kestrune::render::stream
