// The multiplexer fed arbitrary frames, interleaved with what a carrier does
// (accept, refuse, read, write, finish, release, linger, timers firing): no
// crash, no sanitizer report, no allocation beyond a frame of the input.
//
// Input: records of [op][len lo][len hi][len bytes].

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "common/byte_order.hpp"
#include "common/testing/alloc_limit.hpp"
#include "kestrune-proto/tunnel/mux.hpp"

using namespace kestrune;
using namespace kestrune::proto::tunnel;

namespace {

class FuzzTimers : public Timers {
 public:
  bool start(std::chrono::milliseconds, std::function<void()> fire) override {
    if (pending.size() >= 16) return false;
    pending.push_back(std::move(fire));
    return true;
  }
  void fire() {
    auto p = std::move(pending);
    pending.clear();
    for (auto& f : p) f();
  }
  std::vector<std::function<void()>> pending;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_alloc_limit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bookkeeping of the harness (stream table buckets, handle list) is allowed a little room.
  const std::size_t limit = std::max(size, kMaxFrame) + 8192;
  auto timers = std::make_shared<FuzzTimers>();
  auto created = Mux::create(true, 8, timers);
  auto mux = created.mux;
  std::vector<MuxStream> streams;
  std::uint8_t buf[kMaxPayload];
  std::size_t pos = 0;
  {
    fuzz::AllocLimit guard(limit);
    streams.reserve(64);
    while (pos + 3 <= size) {
      const std::uint8_t op = data[pos];
      const std::size_t len = std::min<std::size_t>(load_le<std::uint16_t>(data + pos + 1), size - pos - 3);
      const ByteView body(data + pos + 3, len);
      pos += 3 + len;
      const std::size_t pick = len == 0 ? 0 : body[0];
      MuxStream* s = streams.empty() ? nullptr : &streams[pick % streams.size()];
      switch (op % 10) {
        case 0:
        case 1: {
          (void)read_frame(body);
          if (auto in = mux->on_frame(body)) {
            if (op & 0x10) {
              MuxStream::refuse(std::move(in->stream), 1 + (op >> 5) % 2);
            } else if (streams.size() < 64) {
              streams.push_back(MuxStream::accept(std::move(in->stream)));
            }
          }
          break;
        }
        case 2:
          if (s) (void)s->try_read(std::span<std::uint8_t>(buf, std::min<std::size_t>(sizeof buf, len * 64 + 1)));
          break;
        case 3:
          if (s) (void)s->try_write(body);
          break;
        case 4:
          if (s) s->finish();
          break;
        case 5:
          if (s) {
            if (op & 0x10) s->set_linger();
            *s = MuxStream();
          }
          break;
        case 6:
          if (s) s->reset(static_cast<std::uint8_t>(op >> 4));
          break;
        case 7:
          while (auto f = created.frames.try_pop()) {
            if (!read_frame(*f)) std::abort();  // every frame we produce is well formed
          }
          break;
        case 8:
          timers->fire();
          break;
        case 9:
          if (s) {
            s->on_readable([] {});
            s->on_writable([] {});
          }
          break;
      }
    }
  }
  if (size > 0 && data[0] == 0xff) mux->shutdown();
  streams.clear();
  timers->fire();
  mux->shutdown();
  return 0;
}
