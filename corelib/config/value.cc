/*
 * Implements the configuration tree: copying, comparing and naming values, plus the ordered Map
 * they contain. A Value holds its Map through a shared pointer, so plain copies share it and
 * DeepCopy separates them. Map keeps its entries in insertion order and an index from key to
 * position, and both must change together. Writers ask WriteOrder for the sequence, which is
 * either insertion order or the natural sort defined at the end.
 */
#include "corelib/config/value.h"

#include <algorithm>

namespace corelib::config {

// A null pointer is replaced by a new empty map, so AsMap has a map to refer to for every value
// built here.
Value::Value(std::shared_ptr<Map> m) : v_(m ? std::move(m) : std::make_shared<Map>()) {}
Value::Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}

Value Value::NewMap() { return Value(std::make_shared<Map>()); }

// Rebuilds lists and maps at every level, so later changes to the copy do not reach the original.
// Scalars hold nothing shared and are copied directly.
Value Value::DeepCopy() const {
  switch (kind()) {
    case Kind::List: {
      List out;
      out.reserve(AsList().size());
      for (const Value& e : AsList()) out.push_back(e.DeepCopy());
      return Value(std::move(out));
    }
    case Kind::Map: {
      auto m = std::make_shared<Map>();
      // Without the mark, the copy of a record would be written in sorted order instead of table
      // order.
      m->record = AsMap().record;
      for (const auto& [k, v] : AsMap()) m->Set(k, v.DeepCopy());
      return Value(std::move(m));
    }
    default:
      return *this;
  }
}

// Kinds must match before contents are compared, so Int 1, Uint 1 and Float 1.0 are all different.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::Int:
      return a.AsInt() == b.AsInt();
    case Value::Kind::Uint:
      return a.AsUint() == b.AsUint();
    case Value::Kind::Float:
      // NaN equals NaN here: the question is whether two trees hold the same.
      return a.AsFloat() == b.AsFloat() || (a.AsFloat() != a.AsFloat() && b.AsFloat() != b.AsFloat());
    case Value::Kind::String:
      return a.AsString() == b.AsString();
    case Value::Kind::List:
      return a.AsList() == b.AsList();
    case Value::Kind::Map: {
      const Map& x = a.AsMap();
      const Map& y = b.AsMap();
      // Values often share a map, and this avoids walking it. The result is the same either way
      // because NaN equals itself here.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        // Entry order and the record mark play no part. Keys are unique, so equal sizes and a
        // match for each key of x leave no room for extra keys in y.
        const Value* o = y.Find(k);
        if (o == nullptr || !(*o == v)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Map: return "map";
  }
  return "unknown";
}

// When a key is repeated, the last value wins but stays at the position of the first.
Map::Map(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

// Returns nullptr for an absent key, which differs from a pointer to a null Value stored under
// that key.
Value* Map::Find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Value* Map::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void Map::Set(std::string_view key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  // The size is read before the append, so it is the position the new entry is about to take.
  // Appending first would make the index point one past it.
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), std::move(v));
}

// The pointers refer to this map's own entries, so use them before the map is changed or
// destroyed.
std::vector<const Map::Entry*> Map::WriteOrder() const {
  std::vector<const Entry*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(&e);
  if (!record) {
    std::sort(out.begin(), out.end(),
              [](const Entry* a, const Entry* b) { return NaturalLess(a->first, b->first); });
  }
  return out;
}

namespace {
// A plain range test also works for negative char values, for which the standard isdigit is
// undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Orders digit runs by their number and everything else by byte. For "eth2" and "eth10" the
// letters match, then the runs "2" and "10" differ in length, so "eth2" comes first.
bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // Compare the numbers without their leading zeros: longer is larger.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // The digits are compared as text, so long runs cannot overflow. The stripping above keeps
      // at least one digit, which makes "000" the number "0". With equal lengths, text order is
      // numeric order.
      std::string_view na = a.substr(is, ie - is), nb = b.substr(js, je - js);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Same number: fewer leading zeros first, so the order stays total.
      if (ie - i != je - j) return ie - i < je - j;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) {
      // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  // One side has run out, so a prefix comes first: "a" before "ab". Equal keys give false, as
  // std::sort requires.
  return a.size() - i < b.size() - j;
}

}  // namespace corelib::config
