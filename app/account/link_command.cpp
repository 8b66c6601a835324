/*
 * Reads an agent command out of a JSON frame and builds the failure replies as JSON text. A
 * missing or wrongly typed text member is not reported but becomes an empty string, so callers
 * must check for an empty id or name themselves.
 */
#include "app/account/link_command.hpp"

namespace kestrune::app::account_agent {

namespace json = core::json;

namespace {
std::string text_member(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.find(key);
  if (v == nullptr) return {};
  const std::string* s = v->if_string();
  return s ? *s : std::string();
}
}  // namespace

AgentCommand parse_command(const json::Value& frame) {
  AgentCommand c;
  c.id = text_member(frame, "id");
  c.name = text_member(frame, "name");
  c.agent = text_member(frame, "agent");
  const json::Value* args = frame.find("args");
  // The type of args is not checked: an array or a number is passed on as it came.
  c.args = args ? *args : json::Value::object();
  return c;
}

std::string busy_result_text(std::string_view id) {
  json::Value v = json::Value::object();
  v.set("type", "result");
  v.set("id", id);
  v.set("ok", false);
  v.set("error", kBusyText);
  return v.to_text();
}

std::string failure_result_text(std::string_view id, std::string_view error) {
  json::Value v = json::Value::object();
  v.set("error", error);
  v.set("id", id);
  v.set("ok", false);
  v.set("type", "result");
  return v.to_text();
}

}  // namespace kestrune::app::account_agent
