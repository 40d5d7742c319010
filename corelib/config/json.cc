/*
 * Converts between JSON text and the store's Value tree, with nlohmann/json doing the parsing and
 * printing. Reading goes from text to a nlohmann document to a Value, and writing takes the same
 * path back; each conversion is a recursive walk that counts its depth from 0 at the top. Both
 * directions insist on a map at the top level. The library's parse and dump exceptions are caught
 * and returned as failed results.
 */
#include <nlohmann/json.hpp>

#include <cmath>

#include "corelib/config/codec.h"

namespace corelib::config {
namespace {

Result<Value> FromJSON(const nlohmann::json& j, int depth) {
  if (depth > kMaxDepth) return Fail(Err("json: document nested too deeply"));
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    // The parser gives non-negative integers this type, so 5 arrives here and is stored as
    // int64_t; only a value above INT64_MAX, such as 9223372036854775808, stays unsigned.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::binary:
      return Fail(Err("json: binary values are not supported"));
    case nlohmann::json::value_t::array: {
      List out;
      for (const auto& e : j) {
        auto v = FromJSON(e, depth + 1);
        if (!v.has_value()) return v;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      Value out = Value::NewMap();
      for (const auto& [k, e] : j.items()) {
        auto v = FromJSON(e, depth + 1);
        if (!v.has_value()) return v;
        out.AsMap().Set(k, std::move(*v));
      }
      return out;
    }
  }
  return Value();
}

Result<nlohmann::ordered_json> ToJSON(const Value& v, int depth) {
  if (depth > kMaxDepth) return Fail(Err("json: value nested too deeply"));
  switch (v.kind()) {
    case Value::Kind::Null: return nlohmann::ordered_json(nullptr);
    case Value::Kind::Bool: return nlohmann::ordered_json(v.AsBool());
    case Value::Kind::Int: return nlohmann::ordered_json(v.AsInt());
    case Value::Kind::Uint: return nlohmann::ordered_json(v.AsUint());
    case Value::Kind::Float:
      // JSON has no NaN or infinity and the library would print them as null, so they are refused
      // here instead of being changed without notice.
      if (!std::isfinite(v.AsFloat())) {
        return Fail(Errorf("json: unsupported value: {}", v.AsFloat()));
      }
      return nlohmann::ordered_json(v.AsFloat());
    case Value::Kind::String: return nlohmann::ordered_json(v.AsString());
    case Value::Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& e : v.AsList()) {
        auto j = ToJSON(e, depth + 1);
        if (!j.has_value()) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Value::Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      const Map& m = v.AsMap();
      std::vector<const Map::Entry*> order;
      for (const auto& e : m) order.push_back(&e);
      // A plain map is written in key order, so its text does not depend on the order of
      // insertion; a record's map keeps its own entry order. ordered_json then prints keys in the
      // order they were added.
      if (!m.record) {
        std::sort(order.begin(), order.end(),
                  [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
      }
      for (const Map::Entry* e : order) {
        auto j = ToJSON(e->second, depth + 1);
        if (!j.has_value()) return j;
        out[e->first] = std::move(*j);
      }
      return out;
    }
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
  // A document that is just null counts as an empty map; empty text does not get this far, because
  // the parser throws on it.
  if (j.is_null()) return Value::NewMap();
  if (!j.is_object()) return Fail(Err("json: the top level is not an object"));
  return FromJSON(j, 0);
}

Result<std::string> EmitJSON(const Value& map) {
  if (!map.IsMap()) return Fail(Err("json: the top level must be a map"));
  auto j = ToJSON(map, 0);
  if (!j.has_value()) return Fail(j.error());
  try {
    // Two-space indent, non-ASCII text left unescaped, and invalid UTF-8 replaced with U+FFFD,
    // where the default handler would throw.
    return j->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
}

}  // namespace corelib::config
