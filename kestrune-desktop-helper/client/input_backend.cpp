// Each input operation: injected here, or one request queued to the helper.

#include "kestrune-desktop-helper/client/input_backend.hpp"

#include "common/overloaded.hpp"

namespace kestrune::desktop_helper {
namespace {

// `local` on the injector, or the request `remote` builds handed to the client.
template <class LocalFn, class RemoteFn>
void dispatch(InputBackend& backend, LocalFn local, RemoteFn remote) {
  // Only the chosen side runs: remote is not called for local input, so no request is built. The
  // helper branch returns once the request is queued, and a full queue ends the client.
  std::visit(overloaded{
                 [&](InputBackend::Local& l) { local(l.injector); },
                 [&](InputBackend::DesktopHelper& h) { h.client.send(Request{remote()}); },
             },
             backend.value);
}

}  // namespace

// The request thread also sends this request itself when it ends, so a stopped client needs no
// call here first.
void InputBackend::flush_held() {
  dispatch(*this, [](auto& i) { i.flush_held(); }, [] { return Request::FlushHeld{}; });
}

void InputBackend::set_monitor(std::optional<core::input::MonitorTarget> target) {
  dispatch(
      *this, [&](auto& i) { i.set_target(target); },
      [&] {
        // The request carries a rectangle, so the target is converted on this side; without a
        // target, rect keeps its default.
        Request::SetMonitor m;
        if (target) m.rect = target->to_rect();
        return m;
      });
}

void InputBackend::pointer(double x, double y) {
  dispatch(*this, [&](auto& i) { i.send_pointer_absolute(x, y); }, [&] { return Request::Pointer{x, y}; });
}

void InputBackend::pointer_relative(double dx, double dy) {
  dispatch(*this, [&](auto& i) { i.send_pointer_relative(dx, dy); }, [&] { return Request::PointerRelative{dx, dy}; });
}

// The number is passed on unchecked and unchanged in both forms, so they have to agree on its
// meaning.
void InputBackend::button(std::uint8_t b, bool down) {
  dispatch(*this, [&](auto& i) { i.send_button(b, down); }, [&] { return Request::Button{b, down}; });
}

void InputBackend::scroll(double dx, double dy) {
  dispatch(*this, [&](auto& i) { i.send_scroll(dx, dy); }, [&] { return Request::Scroll{dx, dy}; });
}

void InputBackend::key(std::uint32_t code, bool down) {
  dispatch(*this, [&](auto& i) { i.send_key(code, down); }, [&] { return Request::Key{code, down}; });
}

// Unlike key, this has no down flag: one call stands for the whole character.
void InputBackend::character(char32_t c) {
  dispatch(*this, [&](auto& i) { i.send_char(c); }, [&] { return Request::Char{c}; });
}

}  // namespace kestrune::desktop_helper
