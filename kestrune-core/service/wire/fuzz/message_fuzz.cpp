// Session messages from arbitrary bytes: no crash, no sanitizer report, and a
// decoded message writes text that reads back to the same text. The one text
// that may not read back is one holding null for a float that was not finite.

#include <cstdlib>
#include <string_view>

#include "common/testing/alloc_limit.hpp"
#include "kestrune-core/service/wire/message.hpp"

using namespace kestrune;
using kestrune::core::service::wire::Message;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_alloc_limit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  std::optional<core::json::Result<Message>> first;
  {
    // Containers grow by doubling and hold wider values than their text.
    fuzz::AllocLimit limit(64 * size + 4096);
    first.emplace(Message::decode(in));
  }
  if (!first->ok()) return 0;
  const Bytes once = Message::encode_view(first->value());
  if (Message::encode(first->value()) != once) std::abort();
  auto again = Message::decode(once);
  if (!again.ok()) {
    if (as_text(once).find("null") == std::string_view::npos) std::abort();
    return 0;
  }
  if (Message::encode_view(again.value()) != once) std::abort();
  return 0;
}
