// toml++ is used header-only here so the programs need no shared library.
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#undef TOML_SHARED_LIB
// toml++'s internal assertions abort on some malformed files ("[" and a line
// end) and, under NDEBUG, become compiler assumptions, which such a file
// breaks. Its parser reports those files as errors when the checks are
// simply left out, so they are.
#ifdef NDEBUG
#define KELM_TOML_NDEBUG
#undef NDEBUG
#endif
// The argument is dropped without being evaluated. Expanding to static_assert(true) rather than to
// nothing lets the semicolon after each use complete a valid declaration.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>
#ifdef KELM_TOML_NDEBUG
#define NDEBUG
#undef KELM_TOML_NDEBUG
#endif

#include <sstream>

#include "corelib/config/codec.h"

namespace corelib::config {
namespace {

// Bounds the recursion in both directions, so deep nesting gives an error instead of exhausting
// the stack. The top level is depth 0, so a value at depth 1000 is accepted and one at 1001 is
// refused.
constexpr int kMaxDepth = 1000;

// Uses the stream operators that toml++ provides for its date and time types.
template <typename T>
std::string Text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Converts a node and everything below it. The first error from a nested node is returned as it
// is, and the partly built list or map is dropped.
Result<Value> FromTOML(const toml::node& n, int depth) {
  if (depth > kMaxDepth) return Fail(Err("toml: document nested too deeply"));
  switch (n.type()) {
    case toml::node_type::none: return Value();
    case toml::node_type::string: return Value(std::string(*n.as_string()));
    case toml::node_type::integer: return Value(n.as_integer()->get());
    case toml::node_type::floating_point: return Value(n.as_floating_point()->get());
    case toml::node_type::boolean: return Value(n.as_boolean()->get());
    // Dates and times stay in their TOML text form.
    case toml::node_type::date: return Value(Text(n.as_date()->get()));
    case toml::node_type::time: return Value(Text(n.as_time()->get()));
    case toml::node_type::date_time: return Value(Text(n.as_date_time()->get()));
    case toml::node_type::array: {
      List out;
      for (const toml::node& e : *n.as_array()) {
        auto v = FromTOML(e, depth + 1);
        if (!v.has_value()) return v;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case toml::node_type::table: {
      Value out = Value::NewMap();
      // toml++ tables iterate in key order, so the Map is filled in that order and not in the
      // order of the document.
      for (const auto& [k, e] : *n.as_table()) {
        auto v = FromTOML(e, depth + 1);
        if (!v.has_value()) return v;
        out.AsMap().Set(k.str(), std::move(*v));
      }
      return out;
    }
  }
  return Value();
}

// Declared early because the two writers call each other: TableOf uses InsertTOML for each entry,
// and InsertTOML uses TableOf for nested maps. On success the finished node goes to put once, and
// on failure put is not called.
Result<void> InsertTOML(const Value& v, int depth, const std::function<void(toml::node&&)>& put);

// Null entries are left out, so {"a": null, "b": 1} is written with "b" alone and "a" is absent
// when the text is read back.
Result<toml::table> TableOf(const Map& m, int depth) {
  toml::table t;
  for (const auto& [k, e] : m) {
    if (e.IsNull()) continue;  // TOML has no null
    Result<void> r = InsertTOML(e, depth + 1, [&](toml::node&& n) {
      // The callback gets the node by its base type, but insertion needs the concrete one, so each
      // type is tried in turn. Dates and times have no branch because InsertTOML creates none:
      // they are strings in a Value tree.
      if (auto* tb = n.as_table()) {
        t.insert_or_assign(k, std::move(*tb));
      } else if (auto* a = n.as_array()) {
        t.insert_or_assign(k, std::move(*a));
      } else if (auto* s = n.as_string()) {
        t.insert_or_assign(k, std::move(*s));
      } else if (auto* i = n.as_integer()) {
        t.insert_or_assign(k, std::move(*i));
      } else if (auto* f = n.as_floating_point()) {
        t.insert_or_assign(k, std::move(*f));
      } else if (auto* b = n.as_boolean()) {
        t.insert_or_assign(k, std::move(*b));
      }
    });
    if (!r.has_value()) return Fail(r.error());
  }
  return t;
}

Result<void> InsertTOML(const Value& v, int depth, const std::function<void(toml::node&&)>& put) {
  if (depth > kMaxDepth) return Fail(Err("toml: value nested too deeply"));
  switch (v.kind()) {
    case Value::Kind::Null:
      // A null cannot be skipped here as it is in a map, because the elements after it would move
      // to other positions.
      return Fail(Err("toml: cannot write a null value in a list"));
    case Value::Kind::Bool: put(toml::value<bool>(v.AsBool())); return Ok();
    case Value::Kind::Int: put(toml::value<int64_t>(v.AsInt())); return Ok();
    case Value::Kind::Uint:
      // TOML integers are signed 64-bit. 9223372036854775807 still fits, and one more is refused
      // instead of turning negative in the cast. A Uint that fits is read back later as an Int.
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(Errorf("toml: integer {} out of range", v.AsUint()));
      }
      put(toml::value<int64_t>(static_cast<int64_t>(v.AsUint())));
      return Ok();
    case Value::Kind::Float: put(toml::value<double>(v.AsFloat())); return Ok();
    case Value::Kind::String: put(toml::value<std::string>(v.AsString())); return Ok();
    case Value::Kind::List: {
      // The array is completed before it is handed to put, so a failing element leaves nothing
      // half-written in the parent.
      toml::array a;
      for (const Value& e : v.AsList()) {
        auto r = InsertTOML(e, depth + 1, [&](toml::node&& n) {
          if (auto* tb = n.as_table()) {
            a.push_back(std::move(*tb));
          } else if (auto* ar = n.as_array()) {
            a.push_back(std::move(*ar));
          } else if (auto* s = n.as_string()) {
            a.push_back(std::move(*s));
          } else if (auto* i = n.as_integer()) {
            a.push_back(std::move(*i));
          } else if (auto* f = n.as_floating_point()) {
            a.push_back(std::move(*f));
          } else if (auto* b = n.as_boolean()) {
            a.push_back(std::move(*b));
          }
        });
        if (!r.has_value()) return r;
      }
      put(std::move(a));
      return Ok();
    }
    case Value::Kind::Map: {
      // The depth is passed on without adding one, because TableOf adds it for its entries. Adding
      // it here too would count each nested map twice.
      auto t = TableOf(v.AsMap(), depth);
      if (!t.has_value()) return Fail(t.error());
      put(std::move(*t));
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

// Turns the parser's exception into an error result with the line where the problem begins, so
// callers handle bad syntax like other failures.
Result<Value> ParseTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return FromTOML(t, 0);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line {}: {}", e.source().begin.line, e.description()));
  }
}

Result<std::string> EmitTOML(const Value& map) {
  if (!map.IsMap()) return Fail(Err("toml: the top level must be a map"));
  auto t = TableOf(map.AsMap(), 0);
  if (!t.has_value()) return Fail(t.error());
  std::ostringstream os;
  os << *t;
  std::string out = os.str();
  // Ends non-empty text with a newline without doubling one that is already there.
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

}  // namespace corelib::config
