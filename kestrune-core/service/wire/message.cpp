/*
 * Turns session messages into payload bytes and back, choosing between a binary frame and JSON.
 * encode() and encode_view() pass data messages to encode_data(), which tries the frame first and
 * falls back to JSON. decode() tells the two forms apart by the first byte and the length.
 */
#include "kestrune-core/service/wire/message.hpp"

#include <cstdint>

#include "common/byte_order.hpp"

namespace kestrune::core::service::wire {

namespace {

using MessageCodec = json::Codec<Message::Variant>;

bool is_frame_tag(std::uint8_t b) {
  return b == static_cast<std::uint8_t>(FrameTag::FileChunk) || b == static_cast<std::uint8_t>(FrameTag::TermData) ||
         b == static_cast<std::uint8_t>(FrameTag::FwdData);
}

// The binary frame of a data message that travels as one, else nothing.
bool encode_frame(const DataMsg& msg, Bytes& out) {
  // A FileBin travels under the FileChunk tag and decode() returns it as a FileChunk, so its type
  // changes on the way. A FileChunk given to this function matches no branch and goes out as JSON.
  if (const auto* f = std::get_if<FileBin>(&msg)) {
    out = encode_data_frame(FrameTag::FileChunk, f->id, f->index, f->data);
    return true;
  }
  if (const auto* t = std::get_if<TermData>(&msg)) {
    out = encode_data_frame(FrameTag::TermData, t->id, t->seq, t->data);
    return true;
  }
  if (const auto* d = std::get_if<FwdData>(&msg)) {
    out = encode_data_frame(FrameTag::FwdData, d->id, d->seq, d->data);
    return true;
  }
  return false;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

void DataValueCodec::write(json::Writer& w, const DataMsg& msg) {
  if (!DataMsg::write_json(w, msg).ok()) fatal(kServiceMessagesSerialize);
}

Bytes Message::encode(Message msg) { return encode_view(msg); }

Bytes Message::encode_view(const Message& msg) {
  if (const auto* data = std::get_if<Data>(&msg.value)) return encode_data(data->msg);
  json::Writer w;
  MessageCodec::write(w, msg.value);
  return to_bytes(w.str());
}

Bytes Message::encode_data(const DataMsg& msg) {
  Bytes frame;
  if (encode_frame(msg, frame)) return frame;
  json::Writer w;
  w.begin_object();
  // The name constant is shared with the variant binding, which keeps this hand-written wrapper in
  // step with what decode() reads.
  w.plain_key(kDataVariantName);
  DataValueCodec::write(w, msg);
  w.end_object();
  return to_bytes(w.str());
}

Bytes Message::encode_start_stream(const StreamReq& req) {
  json::Writer w;
  w.begin_object();
  w.plain_key(kStartStreamVariantName);
  json::write(w, req);
  w.end_object();
  return to_bytes(w.str());
}

json::Result<Message> Message::decode(ByteView payload) {
  // The header is the tag and two big-endian 32-bit numbers, 1 + 4 + 4 = 9 bytes, so the length
  // test covers both loads below. A frame of exactly 9 bytes has empty data.
  if (payload.size() >= kFrameHeaderLen && is_frame_tag(payload[0])) {
    const std::uint32_t first = load_be<std::uint32_t>(payload.data() + 1);
    const std::uint32_t second = load_be<std::uint32_t>(payload.data() + 5);
    Bytes data(payload.begin() + kFrameHeaderLen, payload.end());
    switch (static_cast<FrameTag>(payload[0])) {
      case FrameTag::FileChunk: return Message{Data{FileChunk{first, second, std::move(data)}}};
      case FrameTag::TermData: return Message{Data{TermData{first, second, std::move(data)}}};
      case FrameTag::FwdData: return Message{Data{FwdData{first, second, std::move(data)}}};
    }
  }
  json::Reader r(as_text(payload), json::kDefaultDepth);
  Message out;
  if (!MessageCodec::read(r, out.value) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

}  // namespace kestrune::core::service::wire
