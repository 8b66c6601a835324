// The JSON reader (binding straight into records) and the compact writer on a
// small corpus of session-message-like texts, beside a general-purpose JSON
// library's parse and dump of the same texts, and the ratios of the two.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"

namespace bench_json {

namespace json = kestrune::core::json;

// The widest record of the corpus. Its two optionals take both paths there: max_bitrate_kbps gets
// a number, window gets null.
struct StreamReq {
  std::uint16_t port = 0;
  std::string codec;
  std::string encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool audio = false;
  std::string quality;
  bool low_latency = false;
  bool intra_refresh = false;
  std::uint32_t output_idx = 0;
  bool draw_mouse = false;
  bool hdr = false;
  bool yuv444 = false;
  std::optional<std::uint32_t> max_bitrate_kbps;
  std::string recovery;
  double scale = 1.0;
  bool game_mode = false;
  std::uint8_t audio_channels = 2;
  bool mute_host = false;
  bool media_over_session = false;
  std::optional<std::string> window;
  bool cursor_external = false;
};
// Ties each JSON key to its member. The keys stand in the same order as in the corpus text, so the
// reader meets them in declaration order; a member left out here would be neither read nor
// written.
KR_JSON_RECORD(StreamReq, "struct StreamReq", json::field("port", &StreamReq::port),
               json::field("codec", &StreamReq::codec), json::field("encoder", &StreamReq::encoder),
               json::field("width", &StreamReq::width), json::field("height", &StreamReq::height),
               json::field("fps", &StreamReq::fps), json::field("bitrate_kbps", &StreamReq::bitrate_kbps),
               json::field("audio", &StreamReq::audio), json::field("quality", &StreamReq::quality),
               json::field("low_latency", &StreamReq::low_latency),
               json::field("intra_refresh", &StreamReq::intra_refresh),
               json::field("output_idx", &StreamReq::output_idx), json::field("draw_mouse", &StreamReq::draw_mouse),
               json::field("hdr", &StreamReq::hdr), json::field("yuv444", &StreamReq::yuv444),
               json::field("max_bitrate_kbps", &StreamReq::max_bitrate_kbps),
               json::field("recovery", &StreamReq::recovery), json::field("scale", &StreamReq::scale),
               json::field("game_mode", &StreamReq::game_mode),
               json::field("audio_channels", &StreamReq::audio_channels),
               json::field("mute_host", &StreamReq::mute_host),
               json::field("media_over_session", &StreamReq::media_over_session),
               json::field("window", &StreamReq::window),
               json::field("cursor_external", &StreamReq::cursor_external))

struct Pointer {
  double x = 0;
  double y = 0;
  std::uint32_t display = 0;
};
KR_JSON_RECORD(Pointer, "struct variant InputEvent::Pointer", json::field("x", &Pointer::x),
               json::field("y", &Pointer::y), json::field("display", &Pointer::display))
struct Key {
  std::uint32_t code = 0;
  bool down = false;
};
KR_JSON_RECORD(Key, "struct variant InputEvent::Key", json::field("code", &Key::code),
               json::field("down", &Key::down))
using InputEvent = std::variant<Pointer, Key>;
// The alternative is chosen by the single key around the payload: {"Key":{"code":65,"down":true}}
// becomes a Key with code 65.
KR_JSON_VARIANT(InputEvent, json::payload<Pointer>("Pointer"), json::payload<Key>("Key"))

struct Chat {
  std::string from;
  std::string text;
};
KR_JSON_RECORD(Chat, "struct variant DataMsg::Chat", json::field("from", &Chat::from),
               json::field("text", &Chat::text))
struct FsEntry {
  // The corpus lists twelve of these in one message, which makes it the text with the most
  // repeated small objects.
  std::string name;
  std::uint64_t size = 0;
  bool dir = false;
  std::int64_t mtime = 0;
};
KR_JSON_RECORD(FsEntry, "struct FsEntry", json::field("name", &FsEntry::name), json::field("size", &FsEntry::size),
               json::field("dir", &FsEntry::dir), json::field("mtime", &FsEntry::mtime))
struct FsList {
  std::uint32_t id = 0;
  std::string path;
  std::vector<FsEntry> entries;
};
KR_JSON_RECORD(FsList, "struct variant DataMsg::FsList", json::field("id", &FsList::id),
               json::field("path", &FsList::path), json::field("entries", &FsList::entries))
struct ClientStats {
  double fps = 0;
  double loss = 0;
  double rtt_ms = 0;
  double jitter_ms = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  // The one float among doubles; the corpus value 2.25 is exact in both widths.
  float decode_ms = 0;
};
KR_JSON_RECORD(ClientStats, "struct variant DataMsg::ClientStats", json::field("fps", &ClientStats::fps),
               json::field("loss", &ClientStats::loss), json::field("rtt_ms", &ClientStats::rtt_ms),
               json::field("jitter_ms", &ClientStats::jitter_ms), json::field("frames", &ClientStats::frames),
               json::field("bytes", &ClientStats::bytes), json::field("decode_ms", &ClientStats::decode_ms))
using DataMsg = std::variant<Chat, FsList, ClientStats>;
KR_JSON_VARIANT(DataMsg, json::payload<Chat>("Chat"), json::payload<FsList>("FsList"),
                json::payload<ClientStats>("ClientStats"))

struct PakeStart {
  std::string kind;
  std::string link;
  // Written in JSON as an array of numbers, not as a string, so each element must lie between 0
  // and 255.
  std::vector<std::uint8_t> ya;
};
KR_JSON_RECORD(PakeStart, "struct variant Message::PakeStart", json::field("kind", &PakeStart::kind),
               json::field("link", &PakeStart::link), json::field("ya", &PakeStart::ya))
struct Ping {};
// StartStream, Input and Data each wrap one member whose name never appears in the JSON: the value
// under the tag is the member itself.
struct StartStream {
  StreamReq req;
};
struct Input {
  InputEvent event;
};
struct Data {
  DataMsg msg;
};
using Message = std::variant<Ping, StartStream, Input, Data, PakeStart>;
// Three shapes meet here. A unit is the bare string "Ping"; a newtype puts its member straight
// under the tag, as in {"StartStream":{"port":40123,...}}; a payload puts the struct's own fields
// there. Variants nest, so {"Data":{"Chat":{...}}} passes two tags before it reaches the Chat
// fields.
KR_JSON_VARIANT(Message, json::unit<Ping>("Ping"), json::newtype<StartStream>("StartStream", &StartStream::req),
                json::newtype<Input>("Input", &Input::event), json::newtype<Data>("Data", &Data::msg),
                json::payload<PakeStart>("PakeStart"))

std::vector<std::string> corpus() {
  std::vector<std::string> texts = {
      R"("Ping")",
      R"({"StartStream":{"port":40123,"codec":"h265","encoder":"nvenc","width":2560,"height":1440,"fps":120,)"
      R"("bitrate_kbps":45000,"audio":true,"quality":"balanced","low_latency":true,"intra_refresh":false,)"
      R"("output_idx":1,"draw_mouse":false,"hdr":false,"yuv444":false,"max_bitrate_kbps":80000,)"
      R"("recovery":"fec","scale":1.25,"game_mode":true,"audio_channels":6,"mute_host":false,)"
      R"("media_over_session":true,"window":null,"cursor_external":true}})",
      R"({"Input":{"Pointer":{"x":0.51234567,"y":0.25,"display":0}}})",
      R"({"Input":{"Key":{"code":65,"down":true}}})",
      R"({"Data":{"Chat":{"from":"Alice","text":"Hello, w\u00f6rld \u2014 \"quoted\" text\nsecond line"}}})",
      R"({"Data":{"ClientStats":{"fps":59.94,"loss":0.0123,"rtt_ms":12.5,"jitter_ms":1.75,)"
      R"("frames":123456,"bytes":987654321,"decode_ms":2.25}}})",
  };
  std::string list = R"({"Data":{"FsList":{"id":7,"path":"/home/user/Documents/Projects","entries":[)";
  for (int i = 0; i < 12; ++i) {
    if (i) list += ",";
    // Entry 0 is a directory of size 1000, entry 1 a file of size 8919; every fourth entry is a
    // directory. The growing sizes vary the digit counts the parsers see.
    list += R"({"name":"report-)" + std::to_string(i) + R"(.txt","size":)" + std::to_string(1000 + i * 7919) +
            R"(,"dir":)" + (i % 4 == 0 ? "true" : "false") + R"(,"mtime":)" + std::to_string(1700000000 + i) + "}";
  }
  // Closes the entries array, then the FsList object, the Data object and the outermost one.
  list += "]}}}";
  texts.push_back(list);
  std::string pake = R"({"PakeStart":{"kind":"otp","link":"","ya":[)";
  // Gives 11, 48, 85 and so on; the seventh step would reach 270 and wraps to 14, so every number
  // fits the uint8_t elements of ya.
  for (int i = 0; i < 32; ++i) pake += (i ? "," : "") + std::to_string((i * 37 + 11) % 256);
  pake += "]}}";
  texts.push_back(pake);
  return texts;
}

// Built on the first call and kept until the program ends, so all benchmarks work on the same
// strings.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = corpus();
  return t;
}

// Size of the texts as written, escapes included. All five benchmarks use it as their byte count
// per iteration, which gives their rates a common base.
std::int64_t corpus_bytes() {
  std::int64_t n = 0;
  for (const auto& t : texts()) n += static_cast<std::int64_t>(t.size());
  return n;
}

// Used both to register the benchmarks and to pick the pairs in main(), so the two places cannot
// drift apart.
constexpr const char* kOurRead = "Ours/read";
constexpr const char* kTheirParse = "Nlohmann/parse";
constexpr const char* kOurValue = "Ours/value_parse";
constexpr const char* kOurWrite = "Ours/write_compact";
constexpr const char* kTheirDump = "Nlohmann/dump";

void our_read(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      // Tags, fields and value types are all resolved in this one call, with the result bound
      // straight into the structs. The result is also destroyed inside the loop, so freeing its
      // strings and vectors is timed, as it is for the other parsers.
      auto m = json::from_text<Message>(t);
      // A text that does not bind marks the run as failed with the reader's own message, so a
      // rejected corpus cannot pass for a fast one.
      if (!m.ok()) state.SkipWithError(m.error().to_string().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

// The free-form tree, for a like-for-like look at a DOM parse.
void our_value_parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      auto v = json::Value::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void their_parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      // Throws on malformed text by default, so no result check is needed here.
      auto j = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void our_write(benchmark::State& state) {
  std::vector<Message> msgs;
  // Decoding happens before the timed loop, which leaves only the writer's work in the figure.
  // value() relies on every corpus text binding.
  for (const auto& t : texts()) msgs.push_back(json::from_text<Message>(t).value());
  // One untimed pass over all messages, so the first timed iteration does not also pay for
  // first-use costs.
  for (const auto& m : msgs) {
    // The writer's text is the corpus text up to escapes and float spelling.
    benchmark::DoNotOptimize(json::to_text(m));
  }
  for (auto _ : state) {
    for (const auto& m : msgs) {
      // A new string for every message, as dump() returns one too, so both sides pay for
      // allocating and freeing their output.
      auto s = json::to_text(m);
      benchmark::DoNotOptimize(s);
    }
  }
  // Counts corpus bytes, not the bytes written, so both writers are credited with the same amount
  // even where their texts differ in length.
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void their_dump(benchmark::State& state) {
  std::vector<nlohmann::json> docs;
  // Parsed ahead of the loop, like the messages in our_write, so only dump() is timed.
  for (const auto& t : texts()) docs.push_back(nlohmann::json::parse(t));
  for (auto _ : state) {
    for (const auto& j : docs) {
      auto s = j.dump();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

BENCHMARK(our_read)->Name(kOurRead);
BENCHMARK(their_parse)->Name(kTheirParse);
BENCHMARK(our_value_parse)->Name(kOurValue);
BENCHMARK(our_write)->Name(kOurWrite);
BENCHMARK(their_dump)->Name(kTheirDump);

}  // namespace bench_json

int main(int argc, char** argv) {
  using namespace bench_json;
  // Each row names the yardstick, then our benchmark, then the ratio to reach. Both sides of a
  // pair go through the whole corpus once per iteration, so their times compare directly. The tree
  // parse has 0.0, a bar that any result meets, and is there for information.
  return kestrune::bench::run_with_ratios(argc, argv,
                                          {
                                              {"reader vs parse", kTheirParse, kOurRead, 1.5},
                                              {"compact writer vs dump", kTheirDump, kOurWrite, 2.0},
                                              {"tree parse vs parse", kTheirParse, kOurValue, 0.0},
                                          });
}
