#pragma once
// The data message catalogue: 62 variants read from the wire (DataMsgWire) and
// the message the rest of the system builds (DataMsg), which adds the
// send-only FileBin. Both are generated from the one list below.

#include <cstddef>
#include <string_view>
#include <variant>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/clipboard_msgs.hpp"
#include "kestrune-core/service/wire/cursor_msgs.hpp"
#include "kestrune-core/service/wire/data_frames.hpp"
#include "kestrune-core/service/wire/dragdrop_msgs.hpp"
#include "kestrune-core/service/wire/files_msgs.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"
#include "kestrune-core/service/wire/stream_control.hpp"
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// The catalogue in declaration order: the form of each variant and its type,
// whose name is also its JSON name. Newtype payloads are the member `value`.
#define KR_DATA_MSG_CATALOGUE(X, SEP)                                                                           \
  X(payload, SessionPolicy) SEP() X(newtype, Clipboard) SEP() X(newtype, Chat) SEP() X(payload, FileBegin)      \
  SEP() X(payload, FileChunk) SEP() X(payload, FileEnd) SEP() X(newtype, Audio) SEP() X(unit, AudioEnd)         \
  SEP() X(newtype, Stats) SEP() X(newtype, ReverseRequest) SEP() X(newtype, DisplayRotation)                    \
  SEP() X(newtype, MediaNack) SEP() X(newtype, Avatar) SEP() X(payload, FsList) SEP() X(payload, FsEntries)     \
  SEP() X(payload, FsGet) SEP() X(newtype, PeerName) SEP() X(newtype, PeerId) SEP() X(payload, CursorPos)       \
  SEP() X(payload, CursorShape) SEP() X(unit, CursorHidden) SEP() X(payload, Rumble)                            \
  SEP() X(payload, ScreenshotReq) SEP() X(payload, ScreenshotBegin) SEP() X(payload, ScreenshotChunk)           \
  SEP() X(payload, HostRate) SEP() X(newtype, MicWanted) SEP() X(payload, BoxList) SEP() X(payload, BoxGet)     \
  SEP() X(payload, FileResend) SEP() X(newtype, CameraWanted) SEP() X(unit, CameraEnd) SEP() X(newtype, Privacy) \
  SEP() X(payload, FileAck) SEP() X(payload, RtcOffer) SEP() X(payload, RtcAnswer) SEP() X(payload, AgentClaim) \
  SEP() X(payload, AgentClaimed) SEP() X(payload, AnnotStroke) SEP() X(payload, AnnotUndo)                      \
  SEP() X(payload, AnnotClear) SEP() X(newtype, AnnotFade) SEP() X(unit, RestartHost) SEP() X(payload, RestartAck) \
  SEP() X(newtype, Recording) SEP() X(payload, TermOpen) SEP() X(payload, TermData) SEP() X(payload, TermAck)   \
  SEP() X(payload, TermResize) SEP() X(payload, TermClose) SEP() X(newtype, ClipWatch) SEP() X(payload, ClipOffer) \
  SEP() X(payload, ClipGet) SEP() X(payload, ClipDone) SEP() X(payload, FwdOpen) SEP() X(payload, FwdData)      \
  SEP() X(payload, FwdAck) SEP() X(payload, FwdClose) SEP() X(payload, DropFiles) SEP() X(payload, DragOut)     \
  SEP() X(payload, DragOffer) SEP() X(payload, DragEnd)

#define KR_DATA_MSG_COMMA() ,
#define KR_DATA_MSG_TYPE(form, T) T
#define KR_DATA_MSG_DESC_unit(T) ::kestrune::core::json::unit<T>(#T)
#define KR_DATA_MSG_DESC_newtype(T) ::kestrune::core::json::newtype<T>(#T, &T::value)
#define KR_DATA_MSG_DESC_payload(T) ::kestrune::core::json::payload<T>(#T)
#define KR_DATA_MSG_DESC(form, T) KR_DATA_MSG_DESC_##form(T)

inline constexpr std::size_t kDataMsgWireVariants = 62;

using DataMsgWireVariant = std::variant<KR_DATA_MSG_CATALOGUE(KR_DATA_MSG_TYPE, KR_DATA_MSG_COMMA)>;
static_assert(std::variant_size_v<DataMsgWireVariant> == kDataMsgWireVariants);

[[maybe_unused]] constexpr auto kestrune_json_variant(const DataMsgWireVariant*) {
  return json::variant_of<DataMsgWireVariant>(KR_DATA_MSG_CATALOGUE(KR_DATA_MSG_DESC, KR_DATA_MSG_COMMA));
}

// The catalogue followed by FileBin, at the same positions.
using DataMsgVariant = std::variant<KR_DATA_MSG_CATALOGUE(KR_DATA_MSG_TYPE, KR_DATA_MSG_COMMA), FileBin>;

#undef KR_DATA_MSG_DESC
#undef KR_DATA_MSG_DESC_payload
#undef KR_DATA_MSG_DESC_newtype
#undef KR_DATA_MSG_DESC_unit
#undef KR_DATA_MSG_TYPE
#undef KR_DATA_MSG_COMMA

inline constexpr std::string_view kFileBinNotSerializable = "the enum variant DataMsg::FileBin cannot be serialized";
// The bare string that, as the Data value, stands for FileEnd of transfer 0.
inline constexpr std::string_view kBareFileEnd = "\"FileEnd\"";

struct DataMsg : DataMsgVariant {
  using DataMsgVariant::DataMsgVariant;
  DataMsg() = default;

  // The JSON form; fails only for FileBin, which has none.
  static json::Result<Unit> write_json(json::Writer& w, const DataMsg& msg);
  // The variant name, FileBin included.
  std::string_view name() const;

  // The value of a Data key: captured whole, then read on its own.
  static bool read_data_value(json::Reader& r, DataMsg& out);
  // One whole text holding one data message, under a fresh nesting budget.
  static json::Result<DataMsg> from_json_text(std::string_view text);
};

// The form in which data messages are read: exactly the 62 names.
struct DataMsgWire : DataMsgWireVariant {
  using DataMsgWireVariant::DataMsgWireVariant;
  DataMsgWire() = default;

  // One data message at the reader's position, as the DataMsg of the same name.
  static bool read_json(json::Reader& r, DataMsg& out);
  DataMsg into_data_msg() &&;
};

}  // namespace kestrune::core::service::wire
