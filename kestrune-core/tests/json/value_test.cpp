/*
 * Checks the JSON value tree: parsing, look-up by key, editing, conversion to and from records,
 * and printing. Several tests compare the printed text whole, which fixes member order and number
 * form at once.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/test_records.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::core::json {
namespace {

TEST(JsonValue, KeepsOrderAndNumberForms) {
  auto v = Value::parse(R"({"z":1,"a":-2,"m":1.0,"big":18446744073709551615,"s":"x","n":null,"t":true,"l":[1,[]]})");
  ASSERT_TRUE(v.ok());
  const auto& obj = *v->if_object();
  ASSERT_EQ(obj.size(), 8u);
  EXPECT_EQ(obj[0].key, "z");
  EXPECT_EQ(obj[1].key, "a");
  EXPECT_EQ(v->find("z")->as_u64(), 1u);
  EXPECT_EQ(v->find("a")->as_i64(), -2);
  EXPECT_FALSE(v->find("a")->as_u64().has_value());
  EXPECT_FALSE(v->find("m")->as_u64().has_value());  // 1.0 is not an integer
  EXPECT_EQ(v->find("m")->as_f64(), 1.0);
  // This is 2^64 - 1, above the largest signed 64-bit value, so only the unsigned read succeeds.
  // It would lose digits if numbers were held as doubles.
  EXPECT_EQ(v->find("big")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(v->find("big")->as_i64().has_value());
  EXPECT_TRUE(v->find("n")->is_null());
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->to_text(), R"({"z":1,"a":-2,"m":1.0,"big":18446744073709551615,"s":"x","n":null,"t":true,"l":[1,[]]})");
  EXPECT_EQ(Value::parse(v->to_text()).value(), *v);
}

TEST(JsonValue, RepeatedKeyKeepsLaterValueInFirstPlace) {
  auto v = Value::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_text(), R"({"a":3,"b":2})");
}

TEST(JsonValue, BuildAndEdit) {
  // Starts without a type: the first access by key makes it an object, and push_back makes the new
  // "list" member an array.
  Value v;
  v["name"] = "kestrune";
  v["list"].push_back(1);
  v["list"].push_back(Value::object());
  // Setting an existing key replaces its value in place, so "name" is still printed first.
  v.set("name", Value(std::string("again")));
  v["neg"] = -5;
  v["f"] = 2.0;
  EXPECT_EQ(v.to_text(), R"({"name":"again","list":[1,{}],"neg":-5,"f":2.0})");
}

TEST(JsonValue, RecordsConvert) {
  testing::Settings s;
  s.relay = "host";
  s.node_port = 9;
  const Value v = to_value(s);
  EXPECT_EQ(v.find("node_port")->as_u64(), 9u);
  auto back = from_value<testing::Settings>(v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->relay, "host");
  // A value that is not an object fails with the record's description.
  auto bad = from_value<testing::Settings>(Value(5));
  ASSERT_FALSE(bad.ok());
  // The message is built from the kind of error, the value found, in backticks, and the
  // description given in the record's binding.
  EXPECT_EQ(bad.error().to_string(), std::string(msg::kInvalidType) + "integer `5`, expected struct Settings");
}

TEST(JsonValue, RawValueRereadsUnderAFreshBudget) {
  // 100 levels inside a message that itself sits 2 levels deep.
  const std::string inner = std::string(100, '[') + std::string(100, ']');
  auto m = from_text<testing::Message>("{\"StartStream\":" + inner + "}");
  ASSERT_TRUE(m.ok());
  const auto& raw = std::get<testing::StartStream>(*m).req;
  EXPECT_EQ(raw.json, inner);
  // The limit is inclusive: 100 nested arrays pass with 100 and fail with 99. The level that the
  // outer message added does not count here.
  EXPECT_TRUE(Value::parse(raw.json, 100).ok());
  EXPECT_FALSE(Value::parse(raw.json, 99).ok());
}

}  // namespace
}  // namespace kestrune::core::json

namespace kestrune::core::json {
namespace {

TEST(JsonValue, LargeObjectsKeepLaterDuplicates) {
  std::string text = "{";
  // Each entry ends in a comma, which is valid only because the two repeated keys are appended
  // after the loop.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k50\":null}";
  auto v = Value::parse(text);
  ASSERT_TRUE(v.ok());
  // 102 members were written but only 100 keys differ. A repeat changes the value and leaves the
  // position, so k3 is still at index 3.
  EXPECT_EQ(v->if_object()->size(), 100u);
  EXPECT_EQ(*v->find("k3")->if_string(), "again");
  EXPECT_TRUE(v->find("k50")->is_null());
  EXPECT_EQ((*v->if_object())[3].key, "k3");
}

}  // namespace
}  // namespace kestrune::core::json
