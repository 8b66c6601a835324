/*
 * Pins down both ends of a remote command: how parse_command reads a pushed frame into an
 * AgentCommand, and the exact text of the replies sent when it cannot run. Reading does not fail
 * on a member of the wrong type; the reply builders then echo whatever id was read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/account/link_command.hpp"

namespace kestrune::app::account_agent {
namespace {

namespace json = core::json;

json::Value parsed(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

TEST(LinkCommand, MembersOfTheWrongTypeFallBackToTheirDefaults) {
  struct Case {
    const char* frame;
    const char* id;
    const char* name;
    const char* agent;
    const char* args;
  };
  // id, name and agent count only as strings and otherwise become empty. Absent args become {},
  // while an explicit null stays null: the two are different.
  const std::vector<Case> cases = {
      {R"({"type":"command","id":"a1","name":"screenshot"})", "a1", "screenshot", "", "{}"},
      {R"({"type":"command","id":"a2","name":"run","agent":"helper","args":{"cmd":"ls"}})", "a2", "run", "helper",
       R"({"cmd":"ls"})"},
      {R"({"type":"command","id":7,"name":null,"agent":["x"]})", "", "", "", "{}"},
      // Arguments are taken whatever their type, null included.
      {R"({"type":"command","args":[1,2]})", "", "", "", "[1,2]"},
      {R"({"type":"command","args":null})", "", "", "", "null"},
      {R"({"type":"command","args":"text"})", "", "", "", R"("text")"},
      {R"({"type":"command","id":"\u00e9\"q"})", "\xc3\xa9\"q", "", "", "{}"},
  };
  for (const auto& c : cases) {
    const AgentCommand cmd = parse_command(parsed(c.frame));
    EXPECT_EQ(cmd.id, c.id) << c.frame;
    EXPECT_EQ(cmd.name, c.name) << c.frame;
    EXPECT_EQ(cmd.agent, c.agent) << c.frame;
    EXPECT_EQ(cmd.args.to_text(), c.args) << c.frame;
  }
}

TEST(LinkCommand, ResultFramesAreExactText) {
  // The two builders order their members differently, type first here and alphabetical below, and
  // the comparison is on text, so a change of order fails the test too.
  EXPECT_EQ(busy_result_text("x"),
            R"({"type":"result","id":"x","ok":false,"error":"This machine is busy with other commands. Try again."})");
  EXPECT_EQ(failure_result_text("c2", "AI agent control is off on this machine."),
            R"({"error":"AI agent control is off on this machine.","id":"c2","ok":false,"type":"result"})");
  // An id read as "" (a number on the wire) is answered with "".
  EXPECT_EQ(failure_result_text("", "e"), R"({"error":"e","id":"","ok":false,"type":"result"})");
  // Texts from outside are escaped, never spliced in.
  const std::string tricky = failure_result_text("a\"}", "line\nbreak");
  // Parsing the reply back shows that the quote, brace and line break stay inside their strings.
  auto back = json::Value::parse(tricky);
  ASSERT_TRUE(back.ok()) << tricky;
  EXPECT_EQ(*back.value().find("id")->if_string(), "a\"}");
  EXPECT_EQ(*back.value().find("error")->if_string(), "line\nbreak");
}

}  // namespace
}  // namespace kestrune::app::account_agent
