// Session messages per message: encode and decode of a pointer motion, a
// statistics message and a 64 KiB binary file frame, beside a general-purpose
// JSON library's parse (or build and dump) of the same text with the same
// field extraction, and the ratios of the two.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace bench_wire {

using namespace kestrune;
using namespace kestrune::core::service::wire;

constexpr std::size_t kChunkBytes = 64 * 1024;

Message pointer_message() { return Message::Input{PointerMotion{0.4183, 0.7719}}; }

// The statistics are encoded first and then carried as one string inside the message. The stats
// benchmarks therefore time getting that string in or out, not reading its fields.
Message stats_message() {
  ClientStats s{kClientStatsVersion, 0.0125f, 23.5f, 3.25f, 18000, GopMode::short_gop, 12, 10, 2, "1080p60"};
  return Message::Data{Stats{encode_client_stats(s)}};
}

Bytes chunk_data() {
  Bytes d(kChunkBytes);
  // Only the low byte is kept: i = 2 gives 269, stored as 13. As 131 is odd, every run of 256
  // bytes holds each value once, so the JSON form has an even mix of one, two and three digit
  // numbers.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return d;
}

// The encoded message as text, made once per kind of message. The key is the variant's index and
// not the content: Input and Data have one entry each, so a second, different Data message would
// get the text of the first. The reference stays valid, as a std::map does not move its elements.
const std::string& text(const Message& m) {
  static std::map<std::size_t, std::string> cache;
  auto& s = cache[m.value.index()];
  if (s.empty()) {
    const Bytes b = Message::encode_view(m);
    s.assign(b.begin(), b.end());
  }
  return s;
}

// ---------------------------------------------------------------- decode

void our_decode_pointer(benchmark::State& state) {
  // Encoded once outside the loop, so only the decoding is timed.
  const Bytes payload = Message::encode(pointer_message());
  for (auto _ : state) {
    auto m = Message::decode(payload);
    // value() and std::get do not let a failed or wrongly typed decode pass as a result. p points
    // into m, so it is used up within the iteration.
    const auto& p = std::get<PointerMotion>(std::get<Message::Input>(m.value().value).event);
    benchmark::DoNotOptimize(p.x + p.y);
  }
}
void their_parse_pointer(benchmark::State& state) {
  // The text comes from our own encoder, so both sides read the same bytes.
  const std::string t = text(pointer_message());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    // at() throws on a missing key, so a change in the message's layout shows at once instead of
    // timing a lookup of nothing.
    const auto& p = j.at("Input").at("PointerMotion");
    benchmark::DoNotOptimize(p.at("x").get<double>() + p.at("y").get<double>());
  }
}

void our_decode_stats(benchmark::State& state) {
  const Bytes payload = Message::encode(stats_message());
  for (auto _ : state) {
    auto m = Message::decode(payload);
    benchmark::DoNotOptimize(std::get<Stats>(std::get<Message::Data>(m.value().value).msg).value.size());
  }
}
void their_parse_stats(benchmark::State& state) {
  const std::string t = text(stats_message());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    // The string is copied out of the parsed tree, to match the string our decoder leaves in its
    // Stats.
    benchmark::DoNotOptimize(j.at("Data").at("Stats").get<std::string>().size());
  }
}

// The message goes in as a FileBin and comes out of decode as a FileChunk, so code that reads
// chunks sees one type for both forms.
void our_decode_frame(benchmark::State& state) {
  const Bytes payload = Message::encode(Message::Data{FileBin{7, 3, chunk_data()}});
  for (auto _ : state) {
    auto m = Message::decode(payload);
    benchmark::DoNotOptimize(std::get<FileChunk>(std::get<Message::Data>(m.value().value).msg).data.data());
  }
  // Counts the whole encoded frame, header included, as bytes per pass.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
// The same chunk as a JSON FileChunk: what the frame saves.
void their_parse_chunk_json(benchmark::State& state) {
  // FileChunk instead of FileBin gives the JSON form, where data is an array of numbers: byte 7
  // takes one digit and byte 138 three, plus a comma each. The 65536 bytes come to roughly 234000
  // characters.
  const Bytes b = Message::encode(Message::Data{FileChunk{7, 3, chunk_data()}});
  const std::string t(b.begin(), b.end());
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    const auto& c = j.at("Data").at("FileChunk");
    // Turning the array into bytes is part of the work compared, since our decoder hands over
    // finished bytes too.
    auto data = c.at("data").get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(c.at("id").get<std::uint32_t>() + c.at("index").get<std::uint32_t>() + data.size());
  }
}
// Our decoder on the same JSON as the library's parse above. Beside the frame benchmark, it tells
// what comes from the format and what from the decoder.
void our_decode_chunk_json(benchmark::State& state) {
  const Bytes b = Message::encode(Message::Data{FileChunk{7, 3, chunk_data()}});
  for (auto _ : state) {
    auto m = Message::decode(b);
    benchmark::DoNotOptimize(std::get<FileChunk>(std::get<Message::Data>(m.value().value).msg).data.data());
  }
}

// ---------------------------------------------------------------- encode

void our_encode_pointer(benchmark::State& state) {
  // The message is built once, so only turning it into bytes is timed.
  const Message m = pointer_message();
  for (auto _ : state) benchmark::DoNotOptimize(Message::encode_view(m));
}
void their_dump_pointer(benchmark::State& state) {
  // The same coordinates as in pointer_message(), written out again; both places have to change
  // together or the two sides encode different numbers.
  const PointerMotion p{0.4183, 0.7719};
  for (auto _ : state) {
    // The tree is built anew in each pass, because building it is part of encoding with this
    // library.
    nlohmann::json j;
    // operator[] turns the empty value into an object and adds the missing keys, giving the same
    // nesting that the parse benchmark reads.
    j["Input"]["PointerMotion"] = {{"x", p.x}, {"y", p.y}};
    benchmark::DoNotOptimize(j.dump());
  }
}
void our_encode_stats(benchmark::State& state) {
  const Message m = stats_message();
  for (auto _ : state) benchmark::DoNotOptimize(Message::encode_view(m));
}
void their_dump_stats(benchmark::State& state) {
  // The string is copied out before the temporary message is gone. Encoding the statistics into it
  // stays outside the loop, as it does on our side.
  const std::string s = std::get<Stats>(std::get<Message::Data>(stats_message().value).msg).value;
  for (auto _ : state) {
    nlohmann::json j;
    j["Data"]["Stats"] = s;
    benchmark::DoNotOptimize(j.dump());
  }
}
void our_encode_frame(benchmark::State& state) {
  const Message m = Message::Data{FileBin{7, 3, chunk_data()}};
  for (auto _ : state) benchmark::DoNotOptimize(Message::encode_view(m));
  // The size of the frame is worked out here as header plus chunk, because the loop keeps no
  // encoded result to measure.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunkBytes + kFrameHeaderLen));
}

// Each name is used for the registration and, where there is a yardstick, in main's ratio table.
// Sharing the constant keeps the two from drifting apart.
constexpr const char* kOurDecodePointer = "decode/pointer_motion/ours";
constexpr const char* kTheirParsePointer = "decode/pointer_motion/nlohmann";
constexpr const char* kOurDecodeStats = "decode/stats/ours";
constexpr const char* kTheirParseStats = "decode/stats/nlohmann";
constexpr const char* kOurDecodeFrame = "decode/64KiB_frame/ours";
constexpr const char* kTheirParseChunk = "decode/64KiB_chunk_as_json/nlohmann";
constexpr const char* kOurDecodeChunkJson = "decode/64KiB_chunk_as_json/ours";
constexpr const char* kOurEncodePointer = "encode/pointer_motion/ours";
constexpr const char* kTheirDumpPointer = "encode/pointer_motion/nlohmann";
constexpr const char* kOurEncodeStats = "encode/stats/ours";
constexpr const char* kTheirDumpStats = "encode/stats/nlohmann";
constexpr const char* kOurEncodeFrame = "encode/64KiB_frame/ours";

// These register before main runs, which works because each function builds its own input and
// needs no setup.
BENCHMARK(our_decode_pointer)->Name(kOurDecodePointer);
BENCHMARK(their_parse_pointer)->Name(kTheirParsePointer);
BENCHMARK(our_decode_stats)->Name(kOurDecodeStats);
BENCHMARK(their_parse_stats)->Name(kTheirParseStats);
BENCHMARK(our_decode_frame)->Name(kOurDecodeFrame);
BENCHMARK(their_parse_chunk_json)->Name(kTheirParseChunk);
BENCHMARK(our_decode_chunk_json)->Name(kOurDecodeChunkJson);
BENCHMARK(our_encode_pointer)->Name(kOurEncodePointer);
BENCHMARK(their_dump_pointer)->Name(kTheirDumpPointer);
BENCHMARK(our_encode_stats)->Name(kOurEncodeStats);
BENCHMARK(their_dump_stats)->Name(kTheirDumpStats);
BENCHMARK(our_encode_frame)->Name(kOurEncodeFrame);

}  // namespace bench_wire

int main(int argc, char** argv) {
  using namespace bench_wire;
  // Each row names the yardstick, then ours, then the ratio wanted: 1.5 is met when a parse takes
  // 3000 ns and our decode 2000 ns. A ratio of two times is above 0.0, so those rows only report.
  // The frame's encoding has no counterpart and so no row.
  return kestrune::bench::run_with_ratios(
      argc, argv,
      {
          {"decode pointer motion vs parse", kTheirParsePointer, kOurDecodePointer, 1.5},
          {"decode stats vs parse", kTheirParseStats, kOurDecodeStats, 1.5},
          {"decode 64 KiB frame vs parse of the chunk as JSON", kTheirParseChunk, kOurDecodeFrame, 1.5},
          {"decode 64 KiB chunk as JSON vs parse", kTheirParseChunk, kOurDecodeChunkJson, 0.0},
          {"encode pointer motion vs dump", kTheirDumpPointer, kOurEncodePointer, 0.0},
          {"encode stats vs dump", kTheirDumpStats, kOurEncodeStats, 0.0},
      });
}
