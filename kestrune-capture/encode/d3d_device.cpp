/*
 * Finds the first hardware adapter of the encoder's vendor on which a device can be made, and
 * returns that device with its context. Adapters are tried in the system's order, and each
 * readable one is logged with its name turned from UTF-16 into UTF-8. Failures come back as
 * finished message texts.
 */
#include "kestrune-capture/encode/d3d_device.hpp"

#include <fmt/format.h>

namespace kestrune::capture::encode::d3d {

namespace pe = platform::encoder;

namespace {

// Expects a valid code point: surrogates are not checked here, so the caller replaces them first.
// U+00E9 becomes C3 A9, and U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string description_text(const std::array<char16_t, 128>& d) {
  std::string out;
  // Ends at the first zero or after 128 units, so an unterminated description is not read past its
  // end.
  for (std::size_t i = 0; i < d.size() && d[i] != 0; ++i) {
    const char16_t u = d[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < d.size() && d[i + 1] >= 0xDC00 && d[i + 1] <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // increment skips the low half.
        append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{d[i + 1]} - 0xDC00));
        ++i;
      } else {
        // A high half without its partner costs one replacement character; the next unit is then
        // read on its own.
        append_utf8(out, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::optional<std::uint32_t> adapter_vendor(pe::Device& device) { return device.adapter_vendor(); }

Result<pe::DevicePair, std::string> create_nvidia_device(pe::GraphicsSystem& graphics, const nvenc::DebugLog& log) {
  auto factory = graphics.create_factory();
  if (!factory) return err(fmt::format(fmt::runtime(kFactoryError), factory.error().to_string()));
  // A success holding a null factory is reported as a pointer error.
  if (!*factory) return err(fmt::format(fmt::runtime(kFactoryError), pe::graphics_error(pe::kGraphicsPointer).to_string()));
  for (std::uint32_t i = 0;; ++i) {
    auto adapter = (*factory)->enum_adapter(i);
    if (!adapter) {
      // Running out of adapters is the normal end of the search, also reached when a matching
      // adapter refused to make a device. Other enumeration errors stop it at once.
      if (adapter.error().code == pe::kGraphicsNotFound) return err(std::string(kNoNvidiaAdapter));
      return err(fmt::format(fmt::runtime(kEnumAdaptersError), i, adapter.error().to_string()));
    }
    auto desc = (*adapter)->desc();
    // An adapter whose description cannot be read is one we cannot choose.
    if (!desc) continue;
    const std::string name = description_text(desc->description);
    log(fmt::format(fmt::runtime(kAdapterLog), i, desc->vendor_id, desc->device_id, desc->flags) + "\"" + name + "\"");
    if ((desc->flags & pe::kAdapterFlagSoftware) != 0 || desc->vendor_id != pe::kEncoderVendorId) continue;
    log(std::string(kPickedLog) + "\"" + name + "\"" + std::string(kPickedLogEnd));
    pe::CreateDeviceArgs args;
    args.flags = pe::kCreateDeviceBgraSupport | pe::kCreateDeviceVideoSupport;
    auto made = (*factory)->create_device(**adapter, args);
    // A refusal moves on to the next adapter, whereas a success lacking its device or context ends
    // the search with an error.
    if (!made) continue;
    if (!made->device) return err(std::string(kNullDevice));
    if (!made->context) return err(std::string(kNullContext));
    return std::move(made).value();
  }
}

}  // namespace kestrune::capture::encode::d3d
