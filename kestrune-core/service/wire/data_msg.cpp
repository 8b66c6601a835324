/*
 * Converts data messages to and from JSON. Writing picks the variant's alternative by index and
 * hands its payload to that alternative's codec. Reading decodes into DataMsgWire, which has no
 * FileBin, and then moves the payload into a DataMsg. Both text entry points, from_json_text and
 * read_data_value, go through DataMsgWire::read_json.
 */
#include "kestrune-core/service/wire/data_msg.hpp"

#include <utility>

namespace kestrune::core::service::wire {

namespace {

using WireCodec = json::VariantCodec<DataMsgWireVariant>;

// FileBin sits last, at index 62, so indices 0 to 61 mean the same type in both variants;
// write_alt and name() index the wire tables on that basis.
static_assert(std::is_same_v<std::variant_alternative_t<kDataMsgWireVariants, DataMsgVariant>, FileBin>);

template <std::size_t I>
void write_alt(json::Writer& w, const DataMsgVariant& v) {
  using Alt = typename WireCodec::template AltAt<I>;
  static_assert(std::is_same_v<typename Alt::type, std::variant_alternative_t<I, DataMsgVariant>>);
  const auto& desc = std::get<I>(WireCodec::desc.alts);
  static_assert(json::needs_no_escape(std::get<I>(WireCodec::desc.alts).name));
  const auto& alt = std::get<I>(v);
  if constexpr (json::detail::AltKind<Alt>::value == 0) {
    (void)alt;
    w.plain_string(desc.name);
  } else {
    w.begin_object();
    w.plain_key(desc.name);
    if constexpr (json::detail::AltKind<Alt>::value == 1) {
      Alt::codec::write(w, alt);
    } else {
      Alt::codec::write(w, alt.*(desc.member));
    }
    w.end_object();
  }
}

// The fold stops at the first matching index. An index outside the pack writes nothing and reports
// nothing, so write_json turns away FileBin and valueless messages first.
template <std::size_t... I>
void write_index(json::Writer& w, const DataMsgVariant& v, std::index_sequence<I...>) {
  const std::size_t idx = v.index();
  (void)((idx == I ? (write_alt<I>(w, v), true) : false) || ...);
}

}  // namespace

json::Result<Unit> DataMsg::write_json(json::Writer& w, const DataMsg& msg) {
  if (msg.valueless_by_exception()) fatal("json: writing a valueless variant");
  if (std::holds_alternative<FileBin>(msg)) return kestrune::err(json::Error{std::string(kFileBinNotSerializable)});
  write_index(w, msg, std::make_index_sequence<kDataMsgWireVariants>{});
  return Unit{};
}

std::string_view DataMsg::name() const {
  if (std::holds_alternative<FileBin>(*this)) return "FileBin";
  return WireCodec::kNames[index()];
}

DataMsg DataMsgWire::into_data_msg() && {
  return std::visit(
      [](auto&& alt) -> DataMsg {
        using T = std::decay_t<decltype(alt)>;
        return DataMsg(std::in_place_type<T>, std::move(alt));
      },
      static_cast<DataMsgWireVariant&&>(*this));
}

// Decodes into a local message, so `out` keeps its old value when reading fails.
bool DataMsgWire::read_json(json::Reader& r, DataMsg& out) {
  DataMsgWire wire;
  if (!WireCodec::read(r, wire)) return false;
  out = std::move(wire).into_data_msg();
  return true;
}

json::Result<DataMsg> DataMsg::from_json_text(std::string_view text) {
  json::Reader r(text, json::kDefaultDepth);
  DataMsg out;
  if (!DataMsgWire::read_json(r, out) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

bool DataMsg::read_data_value(json::Reader& r, DataMsg& out) {
  if (r.failed()) return false;
  r.skip_whitespace();
  const std::size_t start = r.offset();
  const std::string_view rest = r.text().substr(start);
  if (rest.starts_with(kBareFileEnd)) {
    // The string closes at its ninth character: the value is exactly that.
    std::string_view raw;
    if (!r.capture_value(raw, /*budgeted=*/false)) return false;
    out = FileEnd{};
    return true;
  }
  // The value read in place under a fresh budget accepts exactly what the
  // captured text read on its own would; only a failure takes the slow road,
  // for the error that road gives.
  json::Reader inner(rest, json::kDefaultDepth);
  if (DataMsgWire::read_json(inner, out)) {
    // The inner reader counts from the start of the value, so its offset is added to `start`: a
    // 20-byte value at offset 10 leaves `r` at 30.
    r.rewind(start + inner.offset());
    return true;
  }
  // The inner reader failed without moving `r`, so the capture begins at the same value. The error
  // is then reported at the value's start.
  std::string_view raw;
  if (!r.capture_value(raw, /*budgeted=*/false)) return false;
  auto whole = from_json_text(raw);
  if (!whole.ok()) return r.fail_at(start, whole.error().message);
  out = std::move(whole).value();
  return true;
}

}  // namespace kestrune::core::service::wire
