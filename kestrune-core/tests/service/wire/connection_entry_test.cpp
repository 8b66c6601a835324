/*
 * Pins the JSON of a connection entry and of a list of them. Key order matters here because whole
 * strings are compared, and an entry read back must equal the one written.
 */
#include "kestrune-core/service/wire/connection_entry.hpp"

#include <gtest/gtest.h>

namespace kestrune::core::service::wire {
namespace {

TEST(ConnectionEntry, ModeIsTheFourthKeyAndAlwaysWritten) {
  const ConnectionEntry game{3, "123456789", 1700000000000, ConnectionMode::Game, true, "Ana", std::nullopt, "c1"};
  EXPECT_EQ(json::to_text(game),
            R"({"sid":3,"peer":"123456789","since_ms":1700000000000,"mode":"game","view_only":true,)"
            R"("name":"Ana","avatar":null,"client_id":"c1"})");
  // A default entry still writes all eight keys: the three optional ones become null instead of
  // being left out, and mode is "remote".
  const ConnectionEntry remote{};
  EXPECT_EQ(json::to_text(remote),
            R"({"sid":0,"peer":"","since_ms":0,"mode":"remote","view_only":false,"name":null,"avatar":null,)"
            R"("client_id":null})");
  auto back = json::from_text<ConnectionEntry>(json::to_text(game));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), game);
  EXPECT_FALSE(json::from_text<ConnectionEntry>(
                   R"({"sid":0,"peer":"","since_ms":0,"mode":"Remote","view_only":false})")
                   .ok());
}

TEST(ConnectionEntry, ListIsAnArray) {
  // No connections give an empty array, not null or an empty text.
  EXPECT_EQ(connection_list_json({}), "[]");
  const std::string two = connection_list_json({ConnectionEntry{1, "a", 0, ConnectionMode::Remote, false, {}, {}, {}},
                                                ConnectionEntry{2, "b", 0, ConnectionMode::Game, false, {}, {}, {}}});
  EXPECT_EQ(two.front(), '[');
  // Searching for a run of keys also checks their order within the second entry.
  EXPECT_NE(two.find(R"("sid":2,"peer":"b","since_ms":0,"mode":"game")"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::core::service::wire
