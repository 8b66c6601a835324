#pragma once
// Data messages of presence (chat, avatars, names, device ids), agent claims
// and screen annotations, and `AnnotMsg`: an annotation as the viewer's user
// interface hands it over, read more strictly than on the wire.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// ---------------------------------------------------------------- presence (newtypes keep their payload in `value`)

struct Chat {
  std::string value;  // one line as the user typed it
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Avatar {
  Bytes value;  // a whole PNG or JPEG file
  friend bool operator==(const Avatar&, const Avatar&) = default;
};
struct PeerName {
  std::string value;
  friend bool operator==(const PeerName&, const PeerName&) = default;
};
struct PeerId {
  std::string value;
  friend bool operator==(const PeerId&, const PeerId&) = default;
};

// "data:image/jpeg;base64,..." for bytes that begin FF D8, image/png otherwise.
std::string avatar_data_url(ByteView picture);

// ---------------------------------------------------------------- agent claims

// How long a viewer waits for the answer to its claim.
inline constexpr std::uint32_t kAgentClaimTimeoutSeconds = 20;
// Message keys of the refusals a guest host gives.
inline constexpr std::string_view kGuestAiViewOnlyKey = "guest.aiViewOnly";
inline constexpr std::string_view kGuestAiNotGuestKey = "guest.aiNotGuest";
inline constexpr std::string_view kGuestAiOffKey = "guest.aiOff";

struct AgentClaim {
  std::string token;
  friend bool operator==(const AgentClaim&, const AgentClaim&) = default;
};
KR_JSON_RECORD(AgentClaim, "struct variant DataMsgWire::AgentClaim", json::field("token", &AgentClaim::token))

struct AgentClaimed {
  std::string error;  // empty: linked
  friend bool operator==(const AgentClaimed&, const AgentClaimed&) = default;
};
KR_JSON_RECORD(AgentClaimed, "struct variant DataMsgWire::AgentClaimed",
               json::field("error", &AgentClaimed::error, json::kDefault))

// ---------------------------------------------------------------- annotations

enum class AnnotTool : std::uint8_t { Pen = 0, Highlighter = 1, Arrow = 2 };

inline constexpr std::size_t kAnnotPointsPerPiece = 48;
inline constexpr std::size_t kAnnotMaxPieces = 43;
inline constexpr std::size_t kAnnotMinValues = 2;
inline constexpr std::size_t kAnnotMaxValues = 96;
inline constexpr std::size_t kAnnotArrowMaxValues = 4;
inline constexpr std::uint16_t kAnnotMaxWidth = 60;
inline constexpr std::uint32_t kAnnotColorMask = 0xFFFFFF;

// One piece of one stroke. Coordinates run 0 to 65535 across the video frame.
struct AnnotStroke {
  std::uint32_t id = 0;     // strokes count from 1
  std::uint32_t color = 0;  // 0xRRGGBB in the low 24 bits
  std::uint16_t width = 0;  // thousandths of the frame height
  std::uint8_t tool = 0;    // AnnotTool
  std::uint16_t chunk = 0;  // piece index
  bool done = false;        // the stroke is complete and this piece final
  std::uint16_t chunks = 0; // with done: pieces of the complete stroke
  std::vector<std::uint16_t> pts;  // x0, y0, x1, y1, ...
  friend bool operator==(const AnnotStroke&, const AnnotStroke&) = default;
};
KR_JSON_RECORD(AnnotStroke, "struct variant DataMsgWire::AnnotStroke", json::field("id", &AnnotStroke::id),
               json::field("color", &AnnotStroke::color, json::kDefault),
               json::field("width", &AnnotStroke::width, json::kDefault),
               json::field("tool", &AnnotStroke::tool, json::kDefault),
               json::field("chunk", &AnnotStroke::chunk, json::kDefault),
               json::field("done", &AnnotStroke::done, json::kDefault),
               json::field("chunks", &AnnotStroke::chunks, json::kDefault),
               json::field("pts", &AnnotStroke::pts, json::kDefault))

struct AnnotUndo {
  std::uint32_t id = 0;
  friend bool operator==(const AnnotUndo&, const AnnotUndo&) = default;
};
KR_JSON_RECORD(AnnotUndo, "struct variant DataMsgWire::AnnotUndo", json::field("id", &AnnotUndo::id))

struct AnnotClear {
  std::uint32_t upto = 0;  // every stroke with an id at or below goes
  friend bool operator==(const AnnotClear&, const AnnotClear&) = default;
};
KR_JSON_RECORD(AnnotClear, "struct variant DataMsgWire::AnnotClear",
               json::field("upto", &AnnotClear::upto, json::kDefault))

struct AnnotFade {
  bool value = false;  // completed strokes fade away
  friend bool operator==(const AnnotFade&, const AnnotFade&) = default;
};

// Cuts a stroke (flat x, y values) into its pieces as a sender does; `done`
// gives the final pieces with `chunks` set. An arrow keeps its first and last point.
std::vector<AnnotStroke> cut_stroke(const AnnotStroke& style, const std::vector<std::uint16_t>& points, bool done);

// The user interface's form: object forms only, and a stroke must carry
// id, color, width, tool, chunk and pts.
using AnnotMsg = std::variant<AnnotStroke, AnnotUndo, AnnotClear, AnnotFade>;

struct StrictAnnotStrokeCodec {
  static bool read(json::Reader& r, AnnotStroke& out);
  static void write(json::Writer& w, const AnnotStroke& v) { json::write(w, v); }
};
template <class T>
struct ObjectOnlyCodec {
  static bool read(json::Reader& r, T& out) {
    json::Kind k;
    if (!r.peek(k)) return false;
    if (k != json::Kind::Object) return r.invalid_type(json::RecordCodec<T>::desc.description);
    return json::RecordCodec<T>::read_object(r, out);
  }
  static void write(json::Writer& w, const T& v) { json::write(w, v); }
};

KR_JSON_VARIANT(AnnotMsg, json::payload<AnnotStroke, StrictAnnotStrokeCodec>("AnnotStroke"),
                json::payload<AnnotUndo, ObjectOnlyCodec<AnnotUndo>>("AnnotUndo"),
                json::payload<AnnotClear, ObjectOnlyCodec<AnnotClear>>("AnnotClear"),
                json::newtype<AnnotFade>("AnnotFade", &AnnotFade::value))

// Reads one `AnnotMsg` JSON text.
json::Result<AnnotMsg> read_annot_msg(std::string_view text);

}  // namespace kestrune::core::service::wire
