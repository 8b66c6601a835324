/*
 * Works out which account server to call and checks the form of data keys. An empty result from
 * normalize_server means "not given" and sends server_base on to its next source.
 */
#include "app/account/server.hpp"

#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

std::string normalize_server(std::string_view text) {
  std::string_view t = core::text::trim(text);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return {};
  if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
  return "https://" + std::string(t);
}

std::string server_base(std::string_view stored, const core::fs::EnvLookup& env) {
  if (auto base = normalize_server(stored); !base.empty()) return base;
  // A variable that is not valid UTF-8 is passed over like an unset one.
  if (auto value = env(kAccountServerEnv); value && core::text::is_valid_utf8(*value)) {
    if (auto base = normalize_server(*value); !base.empty()) return base;
  }
  return std::string(kDefaultAccountServer);
}

bool is_valid_data_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(key.front())) return false;
  for (char c : key.substr(1))
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace kestrune::app::account
