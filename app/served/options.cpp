/*
 * Finds the switch in the command line, as "--serve-ui ADDRESS" or "--serve-ui=ADDRESS", and turns
 * its address into a port; the first occurrence decides and later ones are not looked at.
 */
#include "app/served/options.hpp"

#include <charconv>

namespace kestrune::app::served {

namespace {

std::string refused(std::string_view given) {
  return "kestrune: " + std::string(kServeUiOption) + " takes 127.0.0.1:PORT (the pages are served on loopback only), not \"" +
         std::string(given) + "\"";
}

}  // namespace

std::optional<Result<std::uint16_t, std::string>> parse_serve_ui(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::string_view value;
    if (a == kServeUiOption) {
      // As the last argument the switch has no value, which is refused like a wrong address.
      if (i + 1 >= args.size()) return Result<std::uint16_t, std::string>(Err(refused("")));
      value = args[i + 1];
    } else if (a.starts_with(std::string(kServeUiOption) + "=")) {
      value = a.substr(kServeUiOption.size() + 1);
    } else {
      continue;
    }
    const std::string host = std::string(kLoopbackHost) + ":";
    if (!value.starts_with(host)) return Result<std::uint16_t, std::string>(Err(refused(value)));
    std::string_view port = value.substr(host.size());
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The digit test and the length limit bar forms such as "000080"; "65536" passes them but
    // overflows the 16-bit n, which from_chars reports in ec.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || ec != std::errc{} || end != port.data() + port.size()) {
      return Result<std::uint16_t, std::string>(Err(refused(value)));
    }
    return Result<std::uint16_t, std::string>(n);
  }
  return std::nullopt;
}

}  // namespace kestrune::app::served
