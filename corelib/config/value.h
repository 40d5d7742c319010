// The raw key/value tree a configuration file is read into and written from.
// Maps are held by shared pointer, so copying a Value shares its nested maps:
// the default walk relies on that to add nested defaults to the caller's tree
// while adding top-level defaults to a private copy only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corelib::config {

class Value;
class Map;
using List = std::vector<Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(std::shared_ptr<Map> m);
  Value(Map m);

  // A new, empty map value.
  static Value NewMap();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsMap() const { return kind() == Kind::Map; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsString() const { return kind() == Kind::String; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  // The shared map; changes through it are seen by every copy.
  Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  const std::shared_ptr<Map>& MapPtr() const { return std::get<std::shared_ptr<Map>>(v_); }

  // A copy that shares nothing with this value.
  Value DeepCopy() const;

  // Deep comparison of content (maps compare as key sets, not by order).
  friend bool operator==(const Value& a, const Value& b);

  // A short name of the kind for error texts ("string", "map", ...).
  std::string_view KindName() const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List,
               std::shared_ptr<Map>>
      v_;
};

// A map from text keys to values. Entries keep their insertion order; a map
// marked as a record (a typed record stored by Set) is written in that order,
// every other map in natural key order.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Stores v under key, replacing an existing value in its place.
  void Set(std::string_view key, Value v);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Entries in the order they are written: declaration order for a record,
  // natural key order otherwise.
  std::vector<const Entry*> WriteOrder() const;

  bool record = false;

 private:
  std::vector<Entry> entries_;
  std::map<std::string, size_t, std::less<>> index_;  // key -> position in entries_
};

// Key order for writing: bytewise, except that runs of digits compare by
// their numeric value, so "a2" sorts before "a10".
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace corelib::config
