/*
 * Finds playback endpoints through the host's audio system, either the default one or the first
 * whose name contains a fragment. Both lookups open a thread scope, then an enumerator, and pass
 * the chosen endpoint through endpoint_id. Finding nothing is a success holding no value, apart
 * from the error texts.
 */
#include "kestrune-core/audio/endpoints.hpp"

#include <array>
#include <cstdio>

#include "kestrune-core/text/text.hpp"

namespace kestrune::core::audio {

namespace pa = platform::audio;

std::string step_error(std::string_view label, const pa::Error& error) {
  std::string out(label);
  out += ": ";
  out += error.text;
  return out;
}

// Padded with zeros, so 255 gives 000000ff; the buffer has room for eight digits and the
// terminator.
std::string hex8(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(code));
  return buf;
}

Result<std::string, std::string> endpoint_id(pa::Endpoint& endpoint) {
  auto id = endpoint.id();
  if (!id) return err(step_error(kGetIdLabel, id.error()));
  if (!text::is_valid_utf8(id.value())) {
    return err(std::string(kGetIdUtf16Label) + ": " + std::string(kIdNotUtf8));
  }
  return std::move(id).value();
}

Result<std::unique_ptr<pa::DeviceEnumerator>, std::string> open_enumerator(const AudioHost& host) {
  auto e = host.system->device_enumerator();
  if (!e) return err(step_error(kEnumeratorLabel, e.error()));
  return std::move(e).value();
}

Result<std::optional<std::string>, std::string> default_render_endpoint_id(const AudioHost& host) {
  // Declared first, so it is destroyed last, after the enumerator and endpoint obtained below.
  ThreadScope thread(*host.system);
  KR_TRY(auto enumerator, open_enumerator(host));
  auto endpoint = enumerator->default_render_endpoint(pa::Role::Console);
  // Every failure of this call is reported as no default endpoint, without the system's text.
  if (!endpoint) return std::optional<std::string>{};
  KR_TRY(auto id, endpoint_id(*endpoint.value()));
  return std::optional<std::string>(std::move(id));
}

Result<std::optional<EndpointMatch>, std::string> find_render_endpoint(std::string_view fragment,
                                                                       const AudioHost& host) {
  ThreadScope thread(*host.system);
  const std::string wanted = text::to_lower(fragment);
  KR_TRY(auto enumerator, open_enumerator(host));
  auto collection = enumerator->render_endpoints();
  if (!collection) return err(step_error(kEnumEndpointsLabel, collection.error()));
  auto count = collection.value()->count();
  if (!count) return err(step_error(kGetCountLabel, count.error()));
  for (std::uint32_t i = 0; i < count.value(); ++i) {
    auto endpoint = collection.value()->item(i);
    // An endpoint that cannot be opened or named is passed over so the search can go on, whereas a
    // failed count ends it.
    if (!endpoint) continue;
    auto names = endpoint.value()->names();
    if (!names) continue;
    // These point into names, so display must be read before this iteration ends.
    const std::array<const std::optional<std::string>*, 3> in_order = {
        &names->friendly_name, &names->interface_friendly_name, &names->description};
    const std::optional<std::string>* display = nullptr;
    bool matched = false;
    for (const auto* name : in_order) {
      if (!*name) continue;
      // The name reported is the first one present, not the one that matched: with "Headphones" as
      // friendly name and "USB Audio" as description, the fragment "usb" returns "Headphones".
      if (!display) display = name;
      if (text::to_lower(**name).find(wanted) != std::string::npos) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;
    // Once a name has matched, an unreadable id ends the search with an error; later endpoints are
    // not tried.
    KR_TRY(auto id, endpoint_id(*endpoint.value()));
    return std::optional<EndpointMatch>(EndpointMatch{std::move(id), **display});
  }
  return std::optional<EndpointMatch>{};
}

}  // namespace kestrune::core::audio
