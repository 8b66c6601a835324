/*
 * Holds the out-of-line half of a JSON value: lookup and editing of members, numeric access,
 * equality, and conversion to and from text. Parsing runs a Reader through the recursive Codec
 * read, which builds each container in a local vector and moves it into the result once its
 * closing bracket is reached. Writing walks the finished tree and sends it to a Writer in stored
 * order. Objects are plain vectors of members, so lookups scan them, and both set and the reader
 * replace a repeated key's value instead of adding a second member.
 */
#include "kestrune-core/json/value.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace kestrune::core::json {

Result<Value> Value::parse(std::string_view text, std::size_t depth_budget, LoneSurrogates lone) {
  Reader r(text, depth_budget, lone);
  Value out;
  // finish runs only after a successful read, so the error taken is either from the value itself
  // or from text left behind it, as in `1 2`.
  if (!Codec<Value>::read(r, out) || !r.finish()) return kestrune::err(r.take_error());
  return out;
}

std::string Value::to_text(Style style) const { return json::to_text(*this, style); }

std::optional<std::uint64_t> Value::as_u64() const {
  const Number* n = if_number();
  if (n == nullptr || n->form != Number::Form::Unsigned) return std::nullopt;
  return n->u;
}

std::optional<std::int64_t> Value::as_i64() const {
  const Number* n = if_number();
  if (n == nullptr) return std::nullopt;
  if (n->form == Number::Form::Negative) return n->i;
  // The bound is checked before the cast: 9223372036854775807 converts, while 9223372036854775808
  // is a valid u64 but gives nullopt here.
  if (n->form == Number::Form::Unsigned && n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(n->u);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  const Number* n = if_number();
  if (n == nullptr) return std::nullopt;
  // Integers above 2^53 may come back rounded: 9007199254740993 gives 9007199254740992.
  return n->f;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (o == nullptr) return nullptr;
  for (const auto& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The cast is sound because this overload is called on a non-const object, so the member found
  // is not const either.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// The returned reference points into the member vector, so appending another member can invalidate
// it.
Value& Value::set(std::string_view key, Value v) {
  if (is_null()) v_ = Object{};
  Object* o = if_object();
  if (o == nullptr) fatal("json: set on a value that is not an object");
  for (auto& m : *o) {
    if (m.key == key) {
      m.value = std::move(v);
      return m.value;
    }
  }
  o->push_back(Member{std::string(key), std::move(v)});
  return o->back().value;
}

Value& Value::operator[](std::string_view key) {
  // find also gives nullptr for a non-object, so a string or number falls through to set and its
  // fatal call.
  if (Value* found = find(key)) return *found;
  return set(key, Value());
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  Array* a = if_array();
  if (a == nullptr) fatal("json: push_back on a value that is not an array");
  a->push_back(std::move(v));
}

// Strict about form and order: 1 differs from 1.0 because their forms differ, and two objects with
// the same members in another order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return *a.if_bool() == *b.if_bool();
    case Kind::Number: {
      const Number& x = *a.if_number();
      const Number& y = *b.if_number();
      if (x.form != y.form) return false;
      switch (x.form) {
        case Number::Form::Unsigned: return x.u == y.u;
        case Number::Form::Negative: return x.i == y.i;
        case Number::Form::Float: return x.f == y.f;
      }
      return false;
    }
    case Kind::String: return *a.if_string() == *b.if_string();
    case Kind::Array: return *a.if_array() == *b.if_array();
    case Kind::Object: return *a.if_object() == *b.if_object();
  }
  return false;
}

bool Codec<Value>::read(Reader& r, Value& out) {
  Kind k;
  if (!r.peek(k)) return false;
  switch (k) {
    case Kind::Null:
      out = Value();
      return r.read_null();
    case Kind::Bool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case Kind::Number: {
      Number n;
      if (!r.read_number(n)) return false;
      out = Value(n);
      return true;
    }
    case Kind::String: {
      std::string s;
      if (!r.read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case Kind::Array: {
      if (!r.begin_array()) return false;
      Value::Array items;
      bool more = false;
      while (r.array_next(more) && more) {
        if (!read(r, items.emplace_back())) return false;
      }
      // The loop ends both at the closing bracket and on an error; only failed() tells them apart,
      // and out is not assigned from a partial array.
      if (r.failed()) return false;
      out = Value(std::move(items));
      return true;
    }
    case Kind::Object: {
      if (!r.begin_object()) return false;
      Value::Object members;
      // Past a few members, repeated keys are found through an index so that
      // a large object does not cost quadratic time.
      constexpr std::size_t kIndexFrom = 16;
      std::unordered_map<std::string, std::size_t> index;
      std::string_view key;
      bool more = false;
      while (r.object_next(key, more) && more) {
        // Copied before the value is read, since a nested object calls object_next itself and ends
        // the life of the key view.
        std::string owned(key);
        Value v;
        if (!read(r, v)) return false;
        // Starts as one past the last member, meaning "new key"; a match below lowers it to the
        // existing position.
        std::size_t at = members.size();
        if (members.size() < kIndexFrom) {
          for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].key == owned) {
              at = i;
              break;
            }
          }
        } else {
          // Filled once, when the 17th member arrives, with the 16 already stored. Members are
          // never removed, so later keys keep taking this branch and the index stays complete.
          if (index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
          }
          // Maps a new key to the slot push_back will fill next. The key is copied into the index
          // because owned is still moved into the member below.
          auto [it, inserted] = index.emplace(owned, members.size());
          if (!inserted) at = it->second;
        }
        if (at < members.size()) {
          // For {"a":1,"b":2,"a":3} the third member finds at = 0, giving a = 3, then b = 2.
          members[at].value = std::move(v);
        } else {
          members.push_back(Member{std::move(owned), std::move(v)});
        }
      }
      if (r.failed()) return false;
      out = Value(std::move(members));
      return true;
    }
  }
  return false;
}

void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null_value(); return;
    case Kind::Bool: w.boolean(*v.if_bool()); return;
    case Kind::Number: {
      const Number& n = *v.if_number();
      // Integers go out from their 64-bit fields, not from f, which would round a value such as
      // 18446744073709551615.
      switch (n.form) {
        case Number::Form::Unsigned: w.unsigned_integer(n.u); return;
        case Number::Form::Negative: w.signed_integer(n.i); return;
        case Number::Form::Float: w.f64(n.f); return;
      }
      return;
    }
    case Kind::String: w.string(*v.if_string()); return;
    case Kind::Array:
      w.begin_array();
      for (const auto& e : *v.if_array()) write(w, e);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const auto& m : *v.if_object()) {
        w.key(m.key);
        write(w, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace kestrune::core::json
