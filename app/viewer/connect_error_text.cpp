/*
 * Words a failed connect for the viewer, picking out the two refusals before the general text.
 */
#include "app/viewer/connect_error_text.hpp"

#include "app/i18n/tr.hpp"
#include "kestrune-core/ids/device_id.hpp"

namespace kestrune::app::viewer {

std::string connect_error_text(core::connection::ConnectError error, std::uint32_t target, bool account_key) {
  namespace ce = core::connection::connect_error;
  if (std::holds_alternative<ce::IdentityChanged>(error)) {
    // The grouped id follows the colon directly, without a space, in both variants.
    std::string text(account_key ? kHostKeyMismatchPrefix : kIdentityChangedPrefix);
    text += core::ids::format_device_id(target);
    return text;
  }
  if (std::holds_alternative<ce::Downgrade>(error)) return i18n::tr_owned(kDowngradeKey);
  return core::connection::connect_error_text(error);
}

}  // namespace kestrune::app::viewer
