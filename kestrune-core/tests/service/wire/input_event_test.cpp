/*
 * Checks how input events are written as JSON, which texts read back as events, and how a
 * gamepad's identity leads to the kind of pad to present. Writing goes through a whole Message, so
 * the expected texts begin with the Input key; most reading tests use the event reader directly
 * and leave that key out. Handwritten tables cover the edges, and generated events cover the round
 * trip and the record forms. The gamepad test at the end works on plain values without JSON.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kestrune-core/service/wire/input_event.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "service/wire/wire_gen.hpp"

namespace kestrune::core::service::wire {
namespace {

using testing::text_of;

json::Result<InputEvent> read_event(std::string_view text) { return json::from_text<InputEvent>(text); }
std::string error_of(std::string_view text) {
  auto r = read_event(text);
  return r.ok() ? std::string() : r.error().message;
}
std::string written(const InputEvent& ev) { return text_of(Message::encode(Message::Input{ev})); }

// A complete gamepad state with both stick limits and a full trigger, shared by the rows that need
// a valid state so that their result depends on the other fields.
constexpr std::string_view kState =
    R"({"buttons":1,"left_x":-32768,"left_y":32767,"right_x":0,"right_y":0,"left_trigger":255,"right_trigger":0})";

TEST(WireInputEvent, WrittenForms) {
  EXPECT_EQ(written(Key{30, true}), R"({"Input":{"Key":{"code":30,"down":true}}})");
  EXPECT_EQ(written(PointerMotion{1, 0}), R"({"Input":{"PointerMotion":{"x":1.0,"y":0.0}}})");
  // The integer phase and momentum are written even when 0, although a reader does not need them.
  EXPECT_EQ(written(Scroll{0.5, -100}), R"({"Input":{"Scroll":{"dx":0.5,"dy":-100.0,"phase":0,"momentum":0}}})");
  // The two enums are spelled differently on the wire: the family as Ds4 with a capital, the
  // target as auto in lower case. Both are matched exactly when read.
  EXPECT_EQ(written(GamepadSlot{1, GamepadFamily::Ds4, GamepadTarget::Auto, {}}),
            R"({"Input":{"GamepadSlot":{"slot":1,"kind":"Ds4","target":"auto","state":{"buttons":0,"left_x":0,)"
            R"("left_y":0,"right_x":0,"right_y":0,"left_trigger":0,"right_trigger":0}}}})");
  // A character beyond ASCII goes out as its UTF-8 bytes and not as an escape; the quote in the
  // next check must be escaped, or it would end the string.
  EXPECT_EQ(written(Char{U'\u00e9'}), "{\"Input\":{\"Char\":\"\xc3\xa9\"}}");
  EXPECT_EQ(written(Char{U'"'}), R"({"Input":{"Char":"\""}})");
  EXPECT_EQ(written(PointerMotion{std::numeric_limits<double>::quiet_NaN(), 0.25}),
            R"({"Input":{"PointerMotion":{"x":null,"y":0.25}}})");
  // Not finite goes out as null, which no reader takes back.
  EXPECT_FALSE(Message::decode(Message::encode(Message::Input{PointerMotion{INFINITY, 0}})).ok());
}

TEST(WireInputEvent, ReadingEdgeCases) {
  struct Case {
    std::string text;
    std::string error;  // "": reads; "x": any error
  };
  const std::string missing(json::msg::kMissingField);
  // Ranges follow the field types: a button of 256 and a key code of 4294967296 are refused, each
  // one past the maximum. In the Gamepad arrays the first value accepts 4294934528, but the stick
  // value after it stops at 32767, so 32768 fails. Optional fields are the target of GamepadSlot,
  // the last two of Scroll and all but kind and phase of Gesture. A Char must hold exactly one
  // character, and a surrogate pair counts as one.
  const Case cases[] = {
      {R"({"PointerMotion":{"x":1,"y":0}})", ""},
      {R"({"Scroll":{"dx":1,"dy":2}})", ""},
      {R"({"Scroll":[1,2]})", ""},
      {R"({"GamepadSlot":{"slot":4,"kind":"Xbox","state":)" + std::string(kState) + "}}", ""},
      {R"({"GamepadSlot":{"kind":"Xbox","state":)" + std::string(kState) + "}}", missing + "`slot`"},
      {R"({"GamepadSlot":{"slot":0,"state":)" + std::string(kState) + "}}", missing + "`kind`"},
      {R"({"GamepadSlot":{"slot":0,"kind":"Xbox"}})", missing + "`state`"},
      {R"({"GamepadSlot":[0,"Ds5","ds4"]})",
       std::string(json::msg::kInvalidLength) + "3, expected struct variant InputEvent::GamepadSlot with 4 elements"},
      {R"({"GamepadSlot":[0,"ds5","ds4",[0,0,0,0,0,0,0]]})", "x"},
      {R"({"GamepadDisconnect":[]})", std::string(json::msg::kInvalidLength) +
                                          "0, expected struct variant InputEvent::GamepadDisconnect with 1 element"},
      {R"({"Gesture":{"kind":1,"phase":2}})", ""},
      {R"({"Gesture":[1,2,3,4.5,5,6]})", ""},
      {R"({"Gesture":{"kind":1}})", missing + "`phase`"},
      {R"({"Gesture":[1]})",
       std::string(json::msg::kInvalidLength) + "1, expected struct variant InputEvent::Gesture with 7 elements"},
      {R"({"PointerButton":{"button":256,"down":true}})", "x"},
      {R"({"PointerButton":{"button":-1,"down":true}})", "x"},
      {R"({"Key":{"code":4294967296,"down":true}})", "x"},
      {R"({"Key":{"code":4294967295,"down":true}})", ""},
      {R"({"Char":"\ud83d\ude00"})", ""},
      {R"({"Char":"ab"})", "x"},
      {R"({"Char":""})", "x"},
      {R"("Key")", std::string(json::msg::kInvalidType) + "unit variant, expected struct variant"},
      {R"("Gamepad")", std::string(json::msg::kInvalidType) + "unit variant, expected newtype variant"},
      {R"({"PointerMotion":{"x":0.5,"extra":{"a":[1]},"y":0.5}})", ""},
      {R"({"PointerMotion":{"x":null,"y":0.5}})", "x"},
      {R"({"Key":{"code":1,"down":true},"Char":"a"})", std::string(json::msg::kExpectedOneKey)},
      {R"({"key":{"code":1,"down":true}})",
       std::string(json::msg::kUnknownVariant) + "`key`, expected one of `Gamepad`, `GamepadSlot`, "
                                                 "`GamepadDisconnect`, `PointerMotion`, `PointerRelative`, "
                                                 "`PointerButton`, `Scroll`, `Gesture`, `Key`, `Char`"},
      {R"({"Gamepad":[0,0,0,0,0,0]})",
       std::string(json::msg::kInvalidLength) + "6, expected struct GamepadState with 7 elements"},
      {R"({"Gamepad":[0,-32768,0,0,0,0,0]})", ""},
      {R"({"Gamepad":[0,32768,0,0,0,0,0]})", "x"},
      {R"({"Gamepad":[4294934528,0,0,0,0,0,0]})", ""},
      {R"({"GamepadSlot":{"slot":0,"kind":"Ds4","target":"Auto","state":)" + std::string(kState) + "}}",
       "`target`: " + std::string(json::msg::kUnknownVariant) + "`Auto`, expected one of `auto`, `xbox360`, `ds4`"},
  };
  // The error column is read in three ways, so a row that must be refused cannot leave it empty:
  // that would claim that the text reads.
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else if (c.error == "x") {
      EXPECT_NE(got, "") << c.text;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
  // The table only shows that these texts read; here the values are checked, including the zeros
  // filled in for absent fields.
  EXPECT_TRUE(read_event(R"({"Scroll":{"dx":1,"dy":2}})").value() == InputEvent(Scroll{1, 2, 0, 0}));
  // The two escapes form one surrogate pair and must be joined into the single code point U+1F600.
  EXPECT_TRUE(read_event(R"({"Char":"\ud83d\ude00"})").value() == InputEvent(Char{U'\U0001F600'}));
  EXPECT_TRUE(read_event("{\"Char\":\"\xc3\xa9\"}").value() == InputEvent(Char{U'\u00e9'}));
  auto slot = read_event(R"({"GamepadSlot":{"slot":4,"kind":"Xbox","state":)" + std::string(kState) + "}}");
  // An absent target means Auto, which leaves the choice to resolve_target.
  EXPECT_EQ(std::get<GamepadSlot>(slot.value()).target, GamepadTarget::Auto);
  EXPECT_TRUE(read_event(R"({"Gesture":{"kind":1,"phase":2}})").value() == InputEvent(Gesture{1, 2}));
}

TEST(WireInputEvent, GeneratedEventsInEveryForm) {
  testing::Gen gen(105);
  for (int i = 0; i < 200; ++i) {
    InputEvent ev;
    gen.fill(ev);
    auto back = Message::decode(Message::encode(Message::Input{ev}));
    ASSERT_TRUE(back.ok()) << written(ev);
    EXPECT_TRUE(std::get<Message::Input>(back->value).event == ev) << written(ev);
    // The cast gives std::visit the underlying variant. The visitor receives the active
    // alternative with its real type, which check_record_forms needs as a template argument.
    std::visit(
        [&](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          // Alternatives that are not described records have no object and array form to compare,
          // so the round trip above is their whole check.
          if constexpr (json::DescribedRecord<T>) {
            // The name comes from the table by the event's index, so table and variant must keep
            // the same order.
            const std::string name(json::VariantCodec<InputEventVariant>::kNames[ev.index()]);
            testing::check_record_forms<T>(alt, [&](const std::string& rec) -> json::Result<T> {
              auto e = read_event("{\"" + name + "\":" + rec + "}");
              if (!e.ok()) return kestrune::err(std::move(e).error());
              return std::get<T>(std::move(e).value());
            });
          }
        },
        static_cast<const InputEventVariant&>(ev));
  }
  // Also read on its own, without an event name around it, because GamepadSlot nests the same
  // record as its state.
  testing::check_record_forms<GamepadState>(gen.make<GamepadState>(),
                                            [](const std::string& t) { return json::from_text<GamepadState>(t); });
}

TEST(WireInputEvent, PadFamiliesAndTargets) {
  struct Case {
    std::uint16_t vendor, product;
    GamepadFamily family;
    GamepadTarget resolved;
  };
  // The vendor alone is not enough: with 0x054C, a product that is not in the list falls back to
  // Standard. Ids of zero give Unknown. Under Auto the three Ds families resolve to Ds4 and the
  // others to Xbox360.
  const Case cases[] = {
      {0x054C, 0x0268, GamepadFamily::Ds3, GamepadTarget::Ds4},
      {0x054C, 0x05C4, GamepadFamily::Ds4, GamepadTarget::Ds4},
      {0x054C, 0x09CC, GamepadFamily::Ds4, GamepadTarget::Ds4},
      {0x054C, 0x0BA0, GamepadFamily::Ds4, GamepadTarget::Ds4},
      {0x054C, 0x0CE6, GamepadFamily::Ds5, GamepadTarget::Ds4},
      {0x054C, 0x0DF2, GamepadFamily::Ds5, GamepadTarget::Ds4},
      {0x054C, 0x1234, GamepadFamily::Standard, GamepadTarget::Xbox360},
      {0x045E, 0x02EA, GamepadFamily::Xbox, GamepadTarget::Xbox360},
      {0x2DC8, 0x0000, GamepadFamily::Standard, GamepadTarget::Xbox360},
      {0x0000, 0x0000, GamepadFamily::Unknown, GamepadTarget::Xbox360},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gamepad_family(c.vendor, c.product), c.family) << c.vendor << ":" << c.product;
    EXPECT_EQ(resolve_target(c.family, GamepadTarget::Auto), c.resolved);
    // An explicit target wins over the family, even for a pad that Auto would present as Ds4.
    EXPECT_EQ(resolve_target(c.family, GamepadTarget::Xbox360), GamepadTarget::Xbox360);
  }
  // The byte values are the declaration order.
  EXPECT_EQ(static_cast<int>(GamepadFamily::Unknown), 5);
  // Inserting an enumerator before the last one would shift these numbers, so the test fails on a
  // reordering that would otherwise compile unnoticed.
  EXPECT_EQ(static_cast<int>(GamepadTarget::Ds4), 2);
}

}  // namespace
}  // namespace kestrune::core::service::wire
