#include "app/state/stream_settings.hpp"

namespace kestrune::app::state {

StreamSettings default_stream_settings(const core::fs::EnvLookup& env) {
  StreamSettings s;
  if (auto d = env(kDisplayEnv)) s.display = *d;
  return s;
}

}  // namespace kestrune::app::state
