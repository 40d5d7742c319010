// Typed records over the raw tree: each record type lists its fields once,
// as (key, member, default text) triples, and the store uses that table to
// fill in defaults, decode a tree into a record, turn a record back into a
// tree and compare two records.
//
//   struct KeepAlive {
//     int64_t Time = 0;
//     bool PermitWithoutStream = false;
//     static constexpr auto ConfFields() {
//       return std::tuple{corelib::config::Field("time", &KeepAlive::Time, "10"),
//                         corelib::config::Field("permit_without_stream",
//                                                &KeepAlive::PermitWithoutStream)};
//     }
//   };
//
// A record that cannot carry the member (a shared plain record) gets a free
// function found by argument-dependent lookup instead:
//   constexpr auto ConfFields(std::type_identity<History>) { return std::tuple{...}; }
//
// Field kinds: bool; signed and unsigned integers of 8 to 64 bits; float and
// double; std::string; std::vector<E>; std::map<std::string, E>; a nested
// record; std::shared_ptr<E> or std::optional<E> (a reference: empty while its
// key is missing or null); Value (the raw value, unchanged).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/base/err.h"
#include "corelib/base/quote.h"
#include "corelib/config/errors.h"
#include "corelib/config/numbers.h"
#include "corelib/config/value.h"

namespace corelib::config {

// One entry of a record's field table. An empty key is not allowed: a field
// stored under its own name lists that name as its key.
template <typename R, typename M>
struct FieldDef {
  // Both views only point at their text, so a table must be built from text that outlives it, such
  // as string literals. An empty default_text means the field has no default.
  std::string_view key;
  M R::*member;
  std::string_view default_text;
};

// Exists so that R and M are deduced from the member pointer and a table need not spell them out.
template <typename R, typename M>
constexpr FieldDef<R, M> Field(std::string_view key, M R::*member,
                               std::string_view default_text = {}) {
  return FieldDef<R, M>{key, member, default_text};
}

namespace detail {

void ConfFields() = delete;  // stops ordinary lookup; the record's own is found by ADL

template <typename T>
concept HasMemberFields = requires { T::ConfFields(); };
// The type_identity argument carries T's namespace into the lookup without needing a T object.
template <typename T>
concept HasFreeFields = requires { ConfFields(std::type_identity<T>{}); };

}  // namespace detail

template <typename T>
concept Record = detail::HasMemberFields<T> || detail::HasFreeFields<T>;

// When a type offers both forms, its own static ConfFields wins. The tuple's order is the order in
// which fields are defaulted, decoded, compared and written.
template <Record T>
constexpr auto FieldsOf() {
  if constexpr (detail::HasMemberFields<T>) {
    return T::ConfFields();
  } else {
    return ConfFields(std::type_identity<T>{});
  }
}

namespace detail {

template <typename T> struct IsVector : std::false_type {};
template <typename E, typename A> struct IsVector<std::vector<E, A>> : std::true_type {
  using elem = E;
};
// Matches maps keyed by std::string only; a map with another key type ends at the static_assert in
// DecodeInto or ToValue.
template <typename T> struct IsStrMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStrMap<std::map<std::string, V, C, A>> : std::true_type {
  using elem = V;
};
// For a type that is no reference, target is the type itself, which lets LookThrough be applied to
// any field type.
template <typename T> struct IsRef : std::false_type {
  using target = T;
};
template <typename E> struct IsRef<std::shared_ptr<E>> : std::true_type {
  using target = E;
};
template <typename E> struct IsRef<std::optional<E>> : std::true_type {
  using target = E;
};
// Removes one layer only: a shared_ptr to an optional gives the optional.
template <typename T> using LookThrough = typename IsRef<T>::target;

// bool is integral to the type traits, so it is taken out here to keep it from the number parsers
// and range checks.
template <typename T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Used for error messages. The exact widths are tested first, so the later signed and unsigned
// branches take what is left, including both long and long long where these are 64 bits wide.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (kIsInt<T> && std::is_signed_v<T>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else if constexpr (kIsInt<T>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else {
    return "value";
  }
}

// The root has an empty path, so its keys appear bare; below it "server" and "port" become
// "server.port".
inline std::string Sub(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

inline Err FieldError(const std::string& path, std::string_view what) {
  return Errorf("field {}: {}", Quote(path), what);
}
// Besides putting the cause's text into the message, this overload hands the cause itself to the
// new Err.
inline Err FieldError(const std::string& path, const Err& cause) {
  return Err(fmt::format("field {}: {}", Quote(path), cause.Message()), {cause});
}

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The exact key, else the first key equal to it without regard to case.
inline const Value* LookupKey(const Map& m, std::string_view key) {
  // The exact match is tried over the whole map first, so with both "Port" and "port" present, a
  // search for "port" finds the latter whatever their order. The result points into m and must not
  // be kept across changes to it.
  if (const Value* v = m.Find(key)) return v;
  for (const auto& [k, v] : m) {
    if (EqualFoldASCII(k, key)) return &v;
  }
  return nullptr;
}

// Stores v in out only if the value survives unchanged; on failure out keeps what it held. Each
// source kind has its own range test, made before the cast, because a narrowing cast would
// silently change the value.
template <typename I>
Result<void> DecodeInt(const Value& v, I& out, const std::string& path) {
  using L = std::numeric_limits<I>;
  auto out_of_range = [&](const std::string& text) {
    return Fail(FieldError(path, fmt::format("{} does not fit in {}", text, TypeName<I>())));
  };
  switch (v.kind()) {
    case Value::Kind::Bool:
      out = v.AsBool() ? 1 : 0;
      return Ok();
    case Value::Kind::Int: {
      const int64_t x = v.AsInt();
      if constexpr (std::is_signed_v<I>) {
        if (x < static_cast<int64_t>(L::min()) || x > static_cast<int64_t>(L::max())) {
          return out_of_range(std::to_string(x));
        }
      } else {
        // The sign must be tested first: cast to uint64_t, -1 becomes the largest value and would
        // pass as a valid uint64.
        if (x < 0 || static_cast<uint64_t>(x) > static_cast<uint64_t>(L::max())) {
          return out_of_range(std::to_string(x));
        }
      }
      out = static_cast<I>(x);
      return Ok();
    }
    case Value::Kind::Uint: {
      const uint64_t x = v.AsUint();
      if (x > static_cast<uint64_t>(L::max())) return out_of_range(std::to_string(x));
      out = static_cast<I>(x);
      return Ok();
    }
    case Value::Kind::Float: {
      const double d = v.AsFloat();
      // Both bounds are exact powers of two, so the comparison is exact.
      const double lo = static_cast<double>(L::min());
      // The bound is one past the maximum, hence d >= hi: 128 for int8, 2^63 for int64. The int64
      // maximum itself has no exact double and would round up to 2^63, letting that value slip
      // through to an undefined cast.
      const double hi = std::ldexp(1.0, std::numeric_limits<I>::digits);
      // Fractions are refused, not rounded: 3.0 becomes 3, but 3.5 fails with "3.5 does not fit in
      // int8" for an int8 field.
      if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d >= hi) {
        return out_of_range(FormatFloatDecimal(d));
      }
      out = static_cast<I>(d);
      return Ok();
    }
    case Value::Kind::String: {
      const std::string& s = v.AsString();
      // An empty text means zero here, although ParseInt and ParseUint treat it as a syntax error.
      if (s.empty()) {
        out = 0;
        return Ok();
      }
      if constexpr (std::is_signed_v<I>) {
        auto r = ParseInt(s, static_cast<int>(sizeof(I) * 8));
        if (!r.has_value()) return Fail(FieldError(path, r.error()));
        out = static_cast<I>(*r);
      } else {
        auto r = ParseUint(s, static_cast<int>(sizeof(I) * 8));
        if (!r.has_value()) return Fail(FieldError(path, r.error()));
        out = static_cast<I>(*r);
      }
      return Ok();
    }
    // Lists and maps arrive here; nulls are dealt with by DecodeInto before the call.
    default:
      return Fail(FieldError(path, fmt::format("cannot decode a {} into {}", v.KindName(),
                                               TypeName<I>())));
  }
}

// Gathers every accepted kind into one double and narrows it at the end. Integers beyond 2^53 may
// be rounded on the way, without an error.
template <typename F>
Result<void> DecodeFloat(const Value& v, F& out, const std::string& path) {
  double d = 0;
  switch (v.kind()) {
    case Value::Kind::Bool: d = v.AsBool() ? 1 : 0; break;
    case Value::Kind::Int: d = static_cast<double>(v.AsInt()); break;
    case Value::Kind::Uint: d = static_cast<double>(v.AsUint()); break;
    case Value::Kind::Float: d = v.AsFloat(); break;
    case Value::Kind::String: {
      // Leaves d at 0, so an empty text decodes as zero.
      if (v.AsString().empty()) break;
      auto r = ParseFloat(v.AsString(), static_cast<int>(sizeof(F) * 8));
      if (!r.has_value()) return Fail(FieldError(path, r.error()));
      d = *r;
      break;
    }
    default:
      return Fail(FieldError(path, fmt::format("cannot decode a {} into {}", v.KindName(),
                                               TypeName<F>())));
  }
  // ParseFloat has already checked text at 32 bits; this covers numbers that came as doubles or
  // integers. Infinity and NaN pass, since float can hold both.
  if constexpr (std::is_same_v<F, float>) {
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
      return Fail(FieldError(path, fmt::format("{} does not fit in float32", FormatFloatDecimal(d))));
    }
  }
  out = static_cast<F>(d);
  return Ok();
}

// Any nonzero number is true, NaN included, but text must be one of ParseBool's spellings: the
// number 2 gives true, while the text "2" is an error. Empty text is false.
inline Result<void> DecodeBool(const Value& v, bool& out, const std::string& path) {
  switch (v.kind()) {
    case Value::Kind::Bool: out = v.AsBool(); return Ok();
    case Value::Kind::Int: out = v.AsInt() != 0; return Ok();
    case Value::Kind::Uint: out = v.AsUint() != 0; return Ok();
    case Value::Kind::Float: out = v.AsFloat() != 0; return Ok();
    case Value::Kind::String: {
      if (v.AsString().empty()) {
        out = false;
        return Ok();
      }
      auto r = ParseBool(v.AsString());
      if (!r.has_value()) return Fail(FieldError(path, r.error()));
      out = *r;
      return Ok();
    }
    default:
      return Fail(FieldError(path, fmt::format("cannot decode a {} into bool", v.KindName())));
  }
}

// Booleans become "1" and "0", which ParseBool reads back. Floats are written without an exponent,
// so 2.0 gives "2".
inline Result<void> DecodeString(const Value& v, std::string& out, const std::string& path) {
  switch (v.kind()) {
    case Value::Kind::String: out = v.AsString(); return Ok();
    case Value::Kind::Bool: out = v.AsBool() ? "1" : "0"; return Ok();
    case Value::Kind::Int: out = std::to_string(v.AsInt()); return Ok();
    case Value::Kind::Uint: out = std::to_string(v.AsUint()); return Ok();
    case Value::Kind::Float: out = FormatFloatDecimal(v.AsFloat()); return Ok();
    default:
      return Fail(FieldError(path, fmt::format("cannot decode a {} into string", v.KindName())));
  }
}

// Declared ahead because DecodeRecord calls it for each field and it calls DecodeRecord for nested
// records.
template <typename T>
Result<void> DecodeInto(const Value& v, T& out, const std::string& path);

// Decodes the fields in table order and stops working at the first failure; fields before that one
// have already been written to out. Keys of the map that match no field are ignored without an
// error.
template <Record R>
Result<void> DecodeRecord(const Value& v, R& out, const std::string& path) {
  if (!v.IsMap()) {
    // The root's path is empty, so it is shown as "." in the message.
    return Fail(FieldError(path.empty() ? "." : path,
                           fmt::format("expected a map, got a {}", v.KindName())));
  }
  const Map& m = v.AsMap();
  Result<void> result = Ok();
  // The fold below cannot be left early, so after a failure the remaining calls return at once and
  // the first error is the one reported.
  auto one = [&](const auto& f) {
    if (!result.has_value()) return;
    const Value* fv = LookupKey(m, f.key);
    // The member is not touched at all here, so a target that already held a value keeps it.
    if (fv == nullptr || fv->IsNull()) return;  // keeps its zero value
    result = DecodeInto(*fv, out.*(f.member), Sub(path, f.key));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, FieldsOf<R>());
  return result;
}

// Chooses the decoder from the type of out at compile time. The order of the tests matters where a
// type could meet more than one, and a type that meets none fails to compile.
template <typename T>
Result<void> DecodeInto(const Value& v, T& out, const std::string& path) {
  // Null fields of a record never get this far, but null list elements and map values do, and
  // become a zero value or an empty reference.
  if (v.IsNull()) {
    out = T{};
    return Ok();
  }
  if constexpr (std::is_same_v<T, Value>) {
    out = v.DeepCopy();
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(v, out, path);
  } else if constexpr (kIsInt<T>) {
    return DecodeInt(v, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    return DecodeFloat(v, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(v, out, path);
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::elem;
    out.clear();
    if (v.IsList()) {
      const List& l = v.AsList();
      // Sized once before the loop, so no reference to an element is lost to a reallocation while
      // it is being filled.
      out.resize(l.size());
      for (size_t i = 0; i < l.size(); ++i) {
        // The index goes into the path, so a bad port in the second server is reported as
        // "servers[1].port".
        auto r = DecodeInto(l[i], out[i], fmt::format("{}[{}]", path, i));
        if (!r.has_value()) return r;
      }
      return Ok();
    }
    // An empty map counts as an empty list; without this test it would be taken as a single
    // element below.
    if (v.IsMap() && v.AsMap().empty()) return Ok();
    // A single value stands for a list of one.
    out.resize(1);
    // Empty text also counts as one element: "" for a vector of strings gives a list holding one
    // empty string.
    return DecodeInto<E>(v, out[0], fmt::format("{}[0]", path));
  } else if constexpr (IsStrMap<T>::value) {
    if (!v.IsMap()) {
      return Fail(FieldError(path, fmt::format("expected a map, got a {}", v.KindName())));
    }
    out.clear();
    for (const auto& [k, e] : v.AsMap()) {
      // out[k] creates the entry before its value is decoded, so a key whose value is null stays
      // in the map with a zero value.
      auto r = DecodeInto(e, out[k], Sub(path, k));
      if (!r.has_value()) return r;
    }
    return Ok();
  } else if constexpr (IsRef<T>::value) {
    using E = typename IsRef<T>::target;
    // A new object replaces the old one instead of being filled in place, so other owners of a
    // previous shared_ptr see no change. A reference adds no level to the path.
    if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
      out = std::make_shared<E>();
    } else {
      out.emplace();
    }
    return DecodeInto(v, *out, path);
  } else if constexpr (Record<T>) {
    return DecodeRecord(v, out, path);
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for an
    // unsupported type.
    static_assert(sizeof(T) == 0, "field kind not supported by the configuration store");
  }
}

// Parses the text with the function and width that decoding will use later, and throws the result
// away. Thus "300" as default of an int8 field "n" gives: invalid default value "300" for field
// "n": parsing "300": value out of range. For strings, lists, maps and Value nothing is checked.
template <typename L>
Result<void> validateDefaultValue(std::string_view text, std::string_view key) {
  Result<void> r = Ok();
  if constexpr (std::is_same_v<L, bool>) {
    if (auto p = ParseBool(text); !p.has_value()) r = Fail(p.error());
  } else if constexpr (kIsInt<L> && std::is_signed_v<L>) {
    if (auto p = ParseInt(text, sizeof(L) * 8); !p.has_value()) r = Fail(p.error());
  } else if constexpr (kIsInt<L>) {
    if (auto p = ParseUint(text, sizeof(L) * 8); !p.has_value()) r = Fail(p.error());
  } else if constexpr (std::is_floating_point_v<L>) {
    if (auto p = ParseFloat(text, sizeof(L) * 8); !p.has_value()) r = Fail(p.error());
  }
  if (r.has_value()) return r;
  const Err& cause = r.error();
  return Fail(Err(fmt::format("invalid default value {} for field {}: {}", Quote(text), Quote(key),
                              cause.Message()),
                  {cause}));
}

// Maps that a caller stored as typed records are not walked: their fields
// are all present already.
inline Map* WalkableMap(Value* v) {
  // Missing values, values that are not maps and typed records all give nullptr, so callers skip
  // them with one test.
  if (v == nullptr || !v->IsMap() || v->AsMap().record) return nullptr;
  return &v->AsMap();
}

// Declared ahead because it and DefaultsForField call each other for each nested level.
template <typename T>
Result<void> processDefaultsRec(Map& m, int depth, bool create_refs);

// Elements held through shared_ptr or optional count too. The if constexpr is needed because
// IsVector has no elem for other types.
template <typename L>
constexpr bool IsRecordList() {
  if constexpr (IsVector<L>::value) {
    return Record<LookThrough<typename IsVector<L>::elem>>;
  } else {
    return false;
  }
}

// Adds defaults for one field to m, in one of three ways: descend into a nested record, descend
// into each element of a list of records, or store the default text of a plain field. References
// are looked through first, so a shared_ptr to a record is treated as that record.
template <typename R, typename M>
Result<void> DefaultsForField(const FieldDef<R, M>& f, Map& m, int depth, bool create_refs) {
  using L = LookThrough<M>;
  if constexpr (Record<L>) {
    Value* v = m.Find(f.key);
    // A missing plain record gets an empty map so that defaults inside it have somewhere to go. A
    // missing reference gets one only with create_refs; otherwise it stays missing and decodes as
    // absent. A key that is present with null is not replaced.
    if (v == nullptr && (!IsRef<M>::value || create_refs)) {
      m.Set(f.key, Value::NewMap());
      // Looked up again because v was null before the insertion.
      v = m.Find(f.key);
    }
    if (Map* sub = WalkableMap(v)) return processDefaultsRec<L>(*sub, depth + 1, create_refs);
    return Ok();
  } else if constexpr (IsRecordList<L>()) {
    using E = LookThrough<typename IsVector<L>::elem>;
    Value* v = m.Find(f.key);
    if (v == nullptr || !v->IsList()) return Ok();
    for (Value& e : v->AsList()) {
      if (Map* sub = WalkableMap(&e)) {
        // With create_refs off, missing references inside list elements are not filled in, while
        // plain nested records there still are.
        if (auto r = processDefaultsRec<E>(*sub, depth + 1, false); !r.has_value()) return r;
      }
    }
    return Ok();
  } else {
    // Values already in the map win over the default.
    if (m.Contains(f.key) || f.default_text.empty()) return Ok();
    if (auto r = validateDefaultValue<L>(f.default_text, f.key); !r.has_value()) return r;
    // The default is stored as text and converted on decoding: "10" for an int64 becomes 10
    // through ParseInt. For a vector of strings, a default "a" decodes to a list of one.
    m.Set(f.key, Value(std::string(f.default_text)));
    return Ok();
  }
}

// Applies DefaultsForField to the fields of T in table order, up to the first failure. Defaults
// added before a failure remain in m.
template <typename T>
Result<void> processDefaultsRec(Map& m, int depth, bool create_refs) {
  // Each nested record or list element adds one to depth. The limit also ends the descent for a
  // record type that refers to itself, where create_refs would add another map at every level.
  if (depth > maxConfigDepth) return Fail(ErrConfigMaxDepthExceeded);
  if constexpr (Record<T>) {
    Result<void> result = Ok();
    auto one = [&](const auto& f) {
      if (result.has_value()) result = DefaultsForField(f, m, depth, create_refs);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, FieldsOf<T>());
    return result;
  } else {
    return Ok();
  }
}

// Compares by content, not by identity. For records only the members listed in the table count,
// and a NaN makes two otherwise equal records differ.
template <typename T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsStrMap<T>::value) {
    if (a.size() != b.size()) return false;
    // Both maps are sorted by key and have the same size, so walking them in step meets equal keys
    // together, and j cannot run past its end.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !DeepEqual(i->second, j->second)) return false;
    }
    return true;
  } else if constexpr (IsRef<T>::value) {
    // Two empty references are equal, and an empty one never equals a set one, even if that holds
    // a zero value. Past this line both can be dereferenced.
    if (!a || !b) return !a && !b;
    return DeepEqual(*a, *b);
  } else if constexpr (Record<T>) {
    bool eq = true;
    auto one = [&](const auto& f) { eq = eq && DeepEqual(a.*(f.member), b.*(f.member)); };
    std::apply([&](const auto&... f) { (one(f), ...); }, FieldsOf<T>());
    return eq;
  } else {
    return a == b;
  }
}

}  // namespace detail

// Applies the declared defaults and decodes `input` (a map, or null for an
// empty one) into *target. Only the top level of `input` is copied: defaults
// and empty sections added below it land in input's own nested maps.
template <Record T>
Result<void> Decode(const Value& input, T* target) {
  if (target == nullptr) return Fail(Err("target must be a pointer to a struct"));
  if (!input.IsNull() && !input.IsMap()) return Fail(Err("input data is not a compatible map"));
  Value top = Value::NewMap();
  if (input.IsMap()) {
    // The copy keeps default keys for the top level out of the caller's own map.
    for (const auto& [k, v] : input.AsMap()) top.AsMap().Set(k, v);
  }
  // Must run before decoding, since DecodeRecord passes over missing keys. A failure here leaves
  // *target untouched, whereas one during decoding can leave it partly filled.
  if (auto r = detail::processDefaultsRec<T>(top.AsMap(), 1, true); !r.has_value()) return r;
  return detail::DecodeRecord(top, *target, "");
}

// A tree for a typed value. A record becomes a map that keeps its
// declaration order when written.
template <typename V>
Value ToValue(const V& v) {
  using detail::IsRef;
  using detail::IsStrMap;
  using detail::IsVector;
  if constexpr (std::is_same_v<V, Value>) {
    return v.DeepCopy();
  } else if constexpr (std::is_same_v<V, bool> || std::is_arithmetic_v<V>) {
    return Value(v);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    // Takes std::string as well as literals and other types that convert to string_view.
    return Value(std::string_view(v));
  } else if constexpr (IsVector<V>::value) {
    List out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(ToValue(e));
    return Value(std::move(out));
  } else if constexpr (IsStrMap<V>::value) {
    Value out = Value::NewMap();
    for (const auto& [k, e] : v) out.AsMap().Set(k, ToValue(e));
    return out;
  } else if constexpr (IsRef<V>::value) {
    // An empty reference in a record still gets its key, holding a default-constructed Value.
    if (!v) return Value();
    return ToValue(*v);
  } else if constexpr (Record<V>) {
    Value out = Value::NewMap();
    // The mark also makes WalkableMap pass over this map when it is nested in the input of a later
    // Decode.
    out.AsMap().record = true;
    // A comma fold runs left to right, so keys are inserted in the order of the table.
    std::apply([&](const auto&... f) { (out.AsMap().Set(f.key, ToValue(v.*(f.member))), ...); },
               FieldsOf<V>());
    return out;
  } else {
    static_assert(sizeof(V) == 0, "value kind not supported by the configuration store");
  }
}

}  // namespace corelib::config
