#pragma once
// The session message: one per sealed payload. Compact JSON in the externally
// tagged form, or a binary frame for file, terminal and forward data.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "kestrune-core/v6/cpace/cpace.hpp"

namespace kestrune::core::v6::cpace {
// The wire names of the secret kinds.
KR_JSON_ENUM(SecretKind, ::kestrune::core::json::name(SecretKind::otp, "otp"),
             ::kestrune::core::json::name(SecretKind::permanent, "permanent"),
             ::kestrune::core::json::name(SecretKind::link, "link"))
}  // namespace kestrune::core::v6::cpace

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

using SecretKind = v6::cpace::SecretKind;

// The broken invariant of a JSON write that failed.
inline constexpr std::string_view kServiceMessagesSerialize = "service messages serialize";
// The variant name of data messages, also written by Message::encode_data.
inline constexpr std::string_view kDataVariantName = "Data";
// The variant name of stream requests, also written by Message::encode_start_stream.
inline constexpr std::string_view kStartStreamVariantName = "StartStream";

struct Message {
  // The password of a version 5 session.
  struct Auth {
    std::string password;
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  struct NeedPassword {
    friend bool operator==(const NeedPassword&, const NeedPassword&) = default;
  };
  struct Denied {
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct StartStream {
    StreamReq req;
    friend bool operator==(const StartStream&, const StartStream&) = default;
  };
  struct Input {
    InputEvent event;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Data {
    DataMsg msg;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct QueryStreamCaps {
    friend bool operator==(const QueryStreamCaps&, const QueryStreamCaps&) = default;
  };
  struct StreamCaps {
    wire::StreamCaps caps;
    friend bool operator==(const StreamCaps&, const StreamCaps&) = default;
  };
  struct QueryWindows {
    friend bool operator==(const QueryWindows&, const QueryWindows&) = default;
  };
  struct Windows {
    std::vector<WindowInfo> windows;
    friend bool operator==(const Windows&, const Windows&) = default;
  };
  // Lengths of the shares and tags are checked by the authentication, not here.
  struct PakeStart {
    SecretKind kind = SecretKind::otp;
    std::string link;
    Bytes ya;
    friend bool operator==(const PakeStart&, const PakeStart&) = default;
  };
  struct PakeReply {
    Bytes yb;
    Bytes tag;
    friend bool operator==(const PakeReply&, const PakeReply&) = default;
  };
  // An empty tag: the viewer could not verify the host's.
  struct PakeConfirm {
    Bytes tag;
    friend bool operator==(const PakeConfirm&, const PakeConfirm&) = default;
  };
  struct PakeSkip {
    friend bool operator==(const PakeSkip&, const PakeSkip&) = default;
  };
  // In the host's order.
  struct NeedSecret {
    std::vector<SecretKind> kinds;
    friend bool operator==(const NeedSecret&, const NeedSecret&) = default;
  };

  using Variant = std::variant<Auth, NeedPassword, Denied, StartStream, Input, Data, Ping, Pong, Bye, Ok,
                               QueryStreamCaps, StreamCaps, QueryWindows, Windows, PakeStart, PakeReply,
                               PakeConfirm, PakeSkip, NeedSecret>;
  Variant value;

  Message() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Message> && std::is_constructible_v<Variant, T &&>)
  Message(T&& v) : value(std::forward<T>(v)) {}
  friend bool operator==(const Message&, const Message&) = default;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // The payload bytes; a failed JSON write is a broken invariant.
  static Bytes encode(Message msg);
  // The same bytes from a message the caller keeps (payloads borrowed).
  static Bytes encode_view(const Message& msg);
  // The same bytes as encode(Message{Data{msg}}), without taking the message.
  static Bytes encode_data(const DataMsg& msg);
  // The same bytes as encode(Message{StartStream{req}}), without copying the request.
  static Bytes encode_start_stream(const StreamReq& req);
  // A binary frame (at least 9 bytes, tag 6, 12 or 13) or one JSON text.
  static json::Result<Message> decode(ByteView payload);
};

KR_JSON_RECORD(Message::PakeStart, "struct variant Message::PakeStart", json::field("kind", &Message::PakeStart::kind),
               json::field("link", &Message::PakeStart::link), json::field("ya", &Message::PakeStart::ya))
KR_JSON_RECORD(Message::PakeReply, "struct variant Message::PakeReply", json::field("yb", &Message::PakeReply::yb),
               json::field("tag", &Message::PakeReply::tag))
KR_JSON_RECORD(Message::PakeConfirm, "struct variant Message::PakeConfirm",
               json::field("tag", &Message::PakeConfirm::tag))
KR_JSON_RECORD(Message::NeedSecret, "struct variant Message::NeedSecret",
               json::field("kinds", &Message::NeedSecret::kinds))

// The value of the Data key: captured, then read under a fresh budget.
struct DataValueCodec {
  static bool read(json::Reader& r, DataMsg& out) { return DataMsg::read_data_value(r, out); }
  static void write(json::Writer& w, const DataMsg& msg);
};

KR_JSON_VARIANT(Message::Variant, json::newtype<Message::Auth>("Auth", &Message::Auth::password),
                json::unit<Message::NeedPassword>("NeedPassword"), json::unit<Message::Denied>("Denied"),
                json::newtype<Message::StartStream>(kStartStreamVariantName, &Message::StartStream::req),
                json::newtype<Message::Input>("Input", &Message::Input::event),
                json::newtype<Message::Data, DataValueCodec>(kDataVariantName, &Message::Data::msg),
                json::unit<Message::Ping>("Ping"), json::unit<Message::Pong>("Pong"), json::unit<Message::Bye>("Bye"),
                json::unit<Message::Ok>("Ok"), json::unit<Message::QueryStreamCaps>("QueryStreamCaps"),
                json::newtype<Message::StreamCaps>("StreamCaps", &Message::StreamCaps::caps),
                json::unit<Message::QueryWindows>("QueryWindows"),
                json::newtype<Message::Windows>("Windows", &Message::Windows::windows),
                json::payload<Message::PakeStart>("PakeStart"), json::payload<Message::PakeReply>("PakeReply"),
                json::payload<Message::PakeConfirm>("PakeConfirm"), json::unit<Message::PakeSkip>("PakeSkip"),
                json::payload<Message::NeedSecret>("NeedSecret"))

}  // namespace kestrune::core::service::wire
