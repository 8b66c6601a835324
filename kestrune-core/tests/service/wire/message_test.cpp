/*
 * Checks how Message turns into bytes and back, both as JSON text and as binary frames.
 * Handwritten inputs pin down the accepted spellings, the error texts and the exact bytes. A
 * generic part then walks over the alternatives of Message::Variant, fills each from one Gen and
 * compares it after encoding and decoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrune-core/service/wire/message.hpp"
#include "service/wire/wire_gen.hpp"

namespace kestrune::core::service::wire {
namespace {

using testing::bytes_of;
using testing::Gen;
using testing::text_of;

json::Result<Message> decode_text(std::string_view text) { return Message::decode(as_bytes(text)); }
// Gives an empty string when the text decodes, so a comparison with an expected message simply
// fails and error() is not asked of a good result.
std::string error_of(std::string_view text) {
  auto m = decode_text(text);
  return m.ok() ? std::string() : m.error().message;
}

TEST(WireMessage, EnvelopeEdgeCases) {
  EXPECT_EQ(Message::encode(Message::Ok{}), (Bytes{0x22, 0x4F, 0x6B, 0x22}));
  struct Case {
    std::string_view text;
    // Position of the alternative in Message::Variant. Reordering that variant changes these
    // numbers even when the JSON stays the same.
    std::size_t index;  // SIZE_MAX: refused
  };
  constexpr std::size_t kRefused = SIZE_MAX;
  // A variant without content may be a bare name or carry null, so "Ok" and {"Ok":null} both give
  // 9, while {"Ok":{}} is refused. Records may be objects with keys in any order, where an unknown
  // key such as `later` is skipped, or arrays in field order. Whitespace may surround the value,
  // but nothing else may follow it.
  const Case cases[] = {
      {R"("Ok")", 9},
      {" \t\"Ok\"\r\n ", 9},
      {R"({"Ok":null})", 9},
      {R"("ok")", kRefused},
      {R"({"Ok":{}})", kRefused},
      {R"("PakeStart")", kRefused},
      {R"({"PakeStart":["otp","",[1,2,3]]})", 14},
      {R"({"PakeStart":{"ya":[1],"kind":"link","link":"l","later":{"a":{"b":[1,{}]}}}})", 14},
      {R"({"PakeStart":{"ya":[1],"kind":"link","kind":"link","link":"l"}})", kRefused},
      {R"({"PakeStart":{"ya":[1],"kind":"link"}})", kRefused},
      {R"({"PakeStart":["otp","",[256]]})", kRefused},
      {R"({"PakeStart":["otp","",[-1]]})", kRefused},
      {R"({"PakeStart":["otp","","AQID"]})", kRefused},
      {"\"Ping\"\n", 6},
      {"\"Ping\" x", kRefused},
      {"\"Ping\"\"", kRefused},
      {R"({"Auth":"pw","Ok":null})", kRefused},
      {R"({"NeedSecret":{"kinds":["otp","permanent","link"]}})", 18},
      {R"({"NeedSecret":{"kinds":["OTP"]}})", kRefused},
      {R"({"Windows":[]})", 13},
      {R"({"Windows":{}})", kRefused},
      {"\x06\x00\x00\x00\x01\x00\x00\x00", kRefused},  // 8 bytes: not a frame
      {"", kRefused},
  };
  for (const auto& c : cases) {
    auto m = Message::decode(as_bytes(c.text));
    if (c.index == kRefused) {
      EXPECT_FALSE(m.ok()) << c.text;
    } else {
      // Must stop the test on a failed decode, because the next line reads the value.
      ASSERT_TRUE(m.ok()) << c.text << " -> " << m.error().to_string();
      EXPECT_EQ(m->value.index(), c.index) << c.text;
    }
  }
  auto ps = decode_text(R"({"PakeStart":["otp","",[1,2,3]]})");
  EXPECT_EQ(std::get<Message::PakeStart>(ps->value).ya, (Bytes{1, 2, 3}));
  // A key given twice is refused even when both values agree. `link` has no default, although an
  // empty string is a valid value for it.
  EXPECT_EQ(error_of(R"({"PakeStart":{"ya":[1],"kind":"link","kind":"link","link":"l"}})"),
            std::string(json::msg::kDuplicateField) + "`kind`");
  EXPECT_EQ(error_of(R"({"PakeStart":{"ya":[1],"kind":"link"}})"), std::string(json::msg::kMissingField) + "`link`");
  EXPECT_EQ(error_of("\"Ping\" x"), json::msg::kTrailingCharacters);
}

// The first number in the message is how many elements the array held, the last how many the
// variant needs: ["otp"] holds 1 where PakeStart needs 3. The wording follows the count, "1
// element" but "2 elements".
TEST(WireMessage, ShortArraysNameTheStructVariant) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"PakeStart":["otp"]})", "1, expected struct variant Message::PakeStart with 3 elements"},
      {R"({"PakeReply":[[]]})", "1, expected struct variant Message::PakeReply with 2 elements"},
      {R"({"PakeConfirm":[]})", "0, expected struct variant Message::PakeConfirm with 1 element"},
      {R"({"NeedSecret":[]})", "0, expected struct variant Message::NeedSecret with 1 element"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), std::string(json::msg::kInvalidLength) + std::string(c.expected)) << c.text;
  }
}

// Byte fields are written as arrays of numbers, so {0, 255} becomes [0,255]. Empty ones are
// written as [] and not dropped.
TEST(WireMessage, WrittenExamples) {
  EXPECT_EQ(text_of(Message::encode(Message::NeedSecret{{SecretKind::otp, SecretKind::permanent}})),
            R"({"NeedSecret":{"kinds":["otp","permanent"]}})");
  EXPECT_EQ(text_of(Message::encode(Message::PakeStart{SecretKind::link, "l\"k", {0, 255}})),
            R"({"PakeStart":{"kind":"link","link":"l\"k","ya":[0,255]}})");
  EXPECT_EQ(text_of(Message::encode(Message::PakeConfirm{})), R"({"PakeConfirm":{"tag":[]}})");
  EXPECT_EQ(text_of(Message::encode(Message::Auth{"pw"})), R"({"Auth":"pw"})");
  EXPECT_EQ(text_of(Message::encode(Message::Windows{})), R"({"Windows":[]})");
  EXPECT_EQ(text_of(Message::encode(Message::PakeSkip{})), R"("PakeSkip")");
}

TEST(WireMessage, BinaryFrames) {
  // Sent FileBin arrives as FileChunk.
  const Bytes file = Message::encode(Message::Data{FileBin{7, 3, {0x61, 0x62, 0x63}}});
  // A frame is one tag byte, two four-byte numbers with the high byte first, then the raw content:
  // tag 06, id 7, index 3, then 61 62 63.
  EXPECT_EQ(file, (Bytes{0x06, 0, 0, 0, 7, 0, 0, 0, 3, 0x61, 0x62, 0x63}));
  auto got = Message::decode(file);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value() == Message(Message::Data{FileChunk{7, 3, {0x61, 0x62, 0x63}}}));

  // Nine bytes are a complete frame: the header alone, which gives empty data.
  auto term = Message::decode(Bytes{0x0C, 0, 0, 0, 1, 0, 0, 0, 2});
  ASSERT_TRUE(term.ok());
  EXPECT_TRUE(term.value() == Message(Message::Data{TermData{1, 2, {}}}));
  EXPECT_EQ(Message::encode(Message::Data{TermData{1, 2, {}}}), (Bytes{0x0C, 0, 0, 0, 1, 0, 0, 0, 2}));

  // Four different bytes in the first number show the byte order, and 0xFFFFFFFF in the second
  // shows that the full unsigned range gets through.
  const Bytes fwd = Message::encode(Message::Data{FwdData{0xA1B2C3D4, 0xFFFFFFFF, {9}}});
  EXPECT_EQ(fwd, (Bytes{0x0D, 0xA1, 0xB2, 0xC3, 0xD4, 0xFF, 0xFF, 0xFF, 0xFF, 9}));
  EXPECT_TRUE(Message::decode(fwd).value() == Message(Message::Data{FwdData{0xA1B2C3D4, 0xFFFFFFFF, {9}}}));

  // Any content after the header is data, never parsed.
  Bytes odd = {0x06, 0, 0, 0, 0, 0, 0, 0, 0, '{', 0xFF, 0};
  auto chunk = Message::decode(odd);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(std::get<FileChunk>(std::get<Message::Data>(chunk->value).msg).data, (Bytes{'{', 0xFF, 0}));

  // A JSON FileChunk still reads, and goes back out as JSON.
  const std::string json_chunk = R"({"Data":{"FileChunk":{"id":1,"index":2,"data":[3]}}})";
  auto j = decode_text(json_chunk);
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(j.value() == Message(Message::Data{FileChunk{1, 2, {3}}}));
  // The type held decides the form on the way out, not the form it came in: FileChunk leaves as
  // JSON, TermData as a frame.
  EXPECT_EQ(text_of(Message::encode(j.value())), json_chunk);
  // JSON TermData reads too, but leaves as a frame.
  auto jt = decode_text(R"({"Data":{"TermData":[4,5,[6]]}})");
  ASSERT_TRUE(jt.ok());
  EXPECT_EQ(Message::encode(jt.value()), (Bytes{0x0C, 0, 0, 0, 4, 0, 0, 0, 5, 6}));
}

// A failed ASSERT returns from this function only, so the remaining variants are still tried.
template <std::size_t I>
void round_trip_variant(Gen& gen) {
  using T = std::variant_alternative_t<I, Message::Variant>;
  for (int round = 0; round < 16; ++round) {
    Message m;
    gen.fill(m.value.template emplace<I>());
    if constexpr (std::is_same_v<T, Message::Data>) {
      // FileBin comes back as FileChunk, checked with the catalogue.
      if (std::holds_alternative<FileBin>(std::get<I>(m.value).msg)) continue;
    }
    // Both encoders must give the same bytes for the same message.
    const Bytes b = Message::encode_view(m);
    EXPECT_EQ(Message::encode(m), b);
    auto back = Message::decode(b);
    ASSERT_TRUE(back.ok()) << text_of(b) << " -> " << back.error().to_string();
    EXPECT_TRUE(back.value() == m) << text_of(b);
    if constexpr (json::DescribedRecord<T>) {
      const std::string name(json::VariantCodec<Message::Variant>::kNames[I]);
      // The forms arrive as bare records, but decode expects the variant name around them, so each
      // is wrapped first, as in {"PakeStart":...}. std::get<T> compiles only while T occurs
      // exactly once in the variant.
      testing::check_record_forms<T>(std::get<I>(m.value), [&](const std::string& rec) -> json::Result<T> {
        auto d = decode_text("{\"" + name + "\":" + rec + "}");
        if (!d.ok()) return kestrune::err(std::move(d).error());
        return std::get<T>(std::move(d).value().value);
      });
    }
  }
}
// The comma fold runs left to right, so the variants draw from the shared generator in index
// order.
template <std::size_t... I>
void round_trip_all(Gen& gen, std::index_sequence<I...>) {
  (round_trip_variant<I>(gen), ...);
}

// The sequence length comes from the variant itself, so a new alternative is included without an
// edit here, provided Gen can fill it.
TEST(WireMessage, EveryVariantRoundTrips) {
  Gen gen(7);
  round_trip_all(gen, std::make_index_sequence<std::variant_size_v<Message::Variant>>{});
}

TEST(WireMessage, HostileTextsSurvive) {
  for (const auto& s : testing::hostile_texts()) {
    // Each text is tried as a whole payload, as one field of a record and inside list entries,
    // where s + s also puts it next to itself.
    for (const Message& m : {Message(Message::Auth{s}), Message(Message::PakeStart{SecretKind::link, s, {}}),
                             Message(Message::Windows{{{-1, s}, {2, s + s}}})}) {
      auto back = Message::decode(Message::encode(m));
      ASSERT_TRUE(back.ok()) << s;
      EXPECT_TRUE(back.value() == m) << s;
    }
  }
}

}  // namespace
}  // namespace kestrune::core::service::wire
