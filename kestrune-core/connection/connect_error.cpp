/*
 * Turns an error kind into the text shown to the user by visiting the variant with one lambda per
 * kind; a kind added to ConnectError without a lambda here does not compile.
 */
#include "kestrune-core/connection/connect_error.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace kestrune::core::connection {

std::string connect_error_text(const ConnectError& error) {
  using namespace connect_error;
  return std::visit(
      overloaded{
          [](const NotRegistered&) { return std::string(kNotRegisteredText); },
          [](const RelayTimeout&) { return std::string(kRelayTimeoutText); },
          [](const IncompatibleVersion&) { return std::string(kIncompatibleVersionText); },
          [](const TargetUnreachable& e) {
            // fmt::runtime moves the check of the format text to run time, so a placeholder that
            // no longer matches the argument name throws. For target 42 the text begins with
            // "target 42".
            return fmt::format(fmt::runtime(kTargetUnreachableText), fmt::arg("id", e.target));
          },
          [](const DirectFailed&) { return std::string(kDirectFailedText); },
          [](const IdentityChanged& e) {
            return fmt::format(fmt::runtime(kIdentityChangedText), fmt::arg("id", e.relay_id));
          },
          [](const RelayAuthRequired& e) {
            // Filled by position, password first; a bool prints as true or false.
            return fmt::format(fmt::runtime(kRelayAuthRequiredText), e.password_missing, e.totp_missing);
          },
          [](const RelayAuthFailed&) { return std::string(kRelayAuthFailedText); },
          [](const Downgrade& e) { return fmt::format(fmt::runtime(kDowngradeText), fmt::arg("id", e.relay_id)); },
          [](const Io& e) { return e.error.message(); },
      },
      error);
}

}  // namespace kestrune::core::connection
