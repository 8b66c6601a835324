#pragma once
// One session payload given in two pieces that go out joined (a kind byte
// and the bytes behind it, say), so a sender need not join them first: the
// send copies them into the datagram anyway.

#include "common/bytes.hpp"

namespace kestrune::core::connection {

struct PayloadPieces {
  ByteView head;
  ByteView body;
};

}  // namespace kestrune::core::connection
