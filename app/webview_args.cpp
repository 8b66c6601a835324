/*
 * Adds one browser flag to the web view's argument variable and keeps what is already there; it
 * has to run before the web view is created, which is when the variable is read.
 */
#include "app/webview_args.hpp"

#include "common/fatal.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/environment.hpp"

namespace kestrune::app {

std::optional<std::string> webview_arguments_update(const std::optional<std::string>& current) {
  if (!current || !core::text::is_valid_utf8(*current)) return std::string(kWebViewFlag);
  // Makes a repeated run harmless: the flag is not appended twice.
  if (current->find(kWebViewFlagMarker) != std::string::npos) return std::nullopt;
  return *current + " " + std::string(kWebViewFlag);
}

void apply_webview_arguments(const core::fs::EnvLookup& env) {
  auto next = webview_arguments_update(env(kWebViewArgsEnv));
  if (!next) return;
  if (!platform::set_env(kWebViewArgsEnv, *next)) fatal(kWebViewArgsSetFailed);
}

}  // namespace kestrune::app
