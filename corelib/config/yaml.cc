// YAML through yaml-cpp's parser; the writer is our own so that indentation,
// key order and quoting are exactly what the files need.
#include <yaml-cpp/binary.h>
#include <yaml-cpp/yaml.h>

#include <cmath>

#include "corelib/base/quote.h"
#include "corelib/config/codec.h"
#include "corelib/config/numbers.h"

namespace corelib::config {
namespace {

// The parser expands the shorthand !! to this prefix, so !!int arrives as the prefix followed by
// "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Aliases can make a small text stand for an enormous or cyclic tree.
constexpr size_t kMaxNodes = 200'000;

// Checks the shape before ParseFloat sees the text: an optional sign, digits with at most one dot,
// and an optional exponent that needs digits. "1.", ".5" and "1e5" pass; ".", "1e" and "0x1p3"
// fail, the last because scanning stops at the x before the end.
bool MatchesFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (!dot && int_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A sign is accepted before the infinity spellings but not before the NaN ones, which are compared
// with the whole text. So "-.inf" is a float, while "-.nan" ends up as a string.
std::optional<double> SpecialFloat(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return sign * INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  return std::nullopt;
}

// Turns a yaml-cpp node tree into a Value tree by recursion. The node count runs over the whole
// conversion, so each document needs its own Reader.
class Reader {
 public:
  Result<Value> Convert(const YAML::Node& n, int depth) {
    // Bounds the recursion, which also stops an alias that leads back into its own ancestor.
    if (depth > kMaxDepth) return Fail(Err("yaml: document nested too deeply"));
    // Counts visits, not distinct nodes: an anchored list reached through ten aliases is copied
    // ten times and counted ten times.
    if (++nodes_ > kMaxNodes) return Fail(Err("yaml: document too large"));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(n);
      case YAML::NodeType::Sequence: {
        List out;
        for (const auto& e : n) {
          auto v = Convert(e, depth + 1);
          if (!v.has_value()) return v;
          out.push_back(std::move(*v));
        }
        return Value(std::move(out));
      }
      case YAML::NodeType::Map: {
        Value out = Value::NewMap();
        Map& m = out.AsMap();
        for (const auto& kv : n) {
          auto key = Key(kv.first);
          if (!key.has_value()) return Fail(key.error());
          // Keys are compared as text after decoding, so 1 and "1" in the same mapping are
          // duplicates. Without this check Set would silently replace the earlier value.
          if (m.Contains(*key)) {
            // yaml-cpp numbers lines from zero, hence the added one here and in the other
            // messages.
            return Fail(Errorf("yaml: line {}: mapping key {} already defined",
                               kv.first.Mark().line + 1, Quote(*key)));
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v.has_value()) return v;
          m.Set(*key, std::move(*v));
        }
        return out;
      }
    }
    return Value();
  }

 private:
  static Result<std::string> Key(const YAML::Node& k) {
    if (k.IsNull()) return std::string(k.Scalar().empty() ? "" : k.Scalar());
    if (!k.IsScalar()) {
      return Fail(Errorf("yaml: line {}: a mapping key must be a scalar", k.Mark().line + 1));
    }
    if (k.Tag() == std::string(kTagPrefix) + "binary") return Binary(k);
    return k.Scalar();
  }

  static Result<std::string> Binary(const YAML::Node& n) {
    std::vector<unsigned char> bytes = YAML::DecodeBase64(n.Scalar());
    // DecodeBase64 reports bad input by returning no bytes, so an empty result counts as success
    // just when the source text was empty too.
    if (bytes.empty() && !n.Scalar().empty()) {
      return Fail(Errorf("yaml: line {}: invalid base64 data", n.Mark().line + 1));
    }
    return std::string(bytes.begin(), bytes.end());
  }

  static Result<Value> Scalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    // yaml-cpp gives untagged plain scalars the tag "?" and quoted or block scalars "!". That is
    // how 5 becomes a number while "5" in quotes stays text. Tags outside the standard prefix also
    // keep their text unchanged.
    if (tag == "?") return ResolvePlainScalar(s);
    if (tag == "!" || tag.rfind(kTagPrefix, 0) != 0) return Value(s);
    std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    auto bad = [&](const Err& cause) {
      return Fail(Errorf("yaml: line {}: cannot read {} as !!{}: {}", n.Mark().line + 1,
                         Quote(s), kind, cause));
    };
    if (kind == "str") return Value(s);
    if (kind == "binary") {
      auto b = Binary(n);
      if (!b.has_value()) return Fail(b.error());
      return Value(std::move(*b));
    }
    if (kind == "null") return Value();
    if (kind == "bool") {
      // The tagged cases reuse the plain rules and then check the resulting kind, so !!bool
      // accepts exactly the spellings an untagged boolean may have.
      Value v = ResolvePlainScalar(s);
      if (v.kind() == Value::Kind::Bool) return v;
      return bad(Err("not a boolean"));
    }
    if (kind == "int") {
      Value v = ResolvePlainScalar(s);
      if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Uint) return v;
      return bad(Err("not an integer"));
    }
    if (kind == "float") {
      Value v = ResolvePlainScalar(s);
      if (v.kind() == Value::Kind::Float) return v;
      // An integer spelling is valid under !!float: "!!float 3" resolves to Int 3 first and is
      // widened to 3.0 here.
      if (v.kind() == Value::Kind::Int) return Value(static_cast<double>(v.AsInt()));
      if (v.kind() == Value::Kind::Uint) return Value(static_cast<double>(v.AsUint()));
      return bad(Err("not a number"));
    }
    // Other standard tags, such as !!timestamp, have no kind of their own in Value and are kept as
    // text.
    return Value(s);
  }

  size_t nodes_ = 0;
};

// ---- writer ----

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// Compares in lower case, so "Yes" and "NO" are caught as well. Only ASCII letters are folded;
// other bytes pass through unchanged.
bool IsReservedWord(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
  // YAML 1.1 readers also take these as flags or null.
  for (std::string_view w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~", "<<",
                             "=", ".inf", ".nan", "-.inf", "+.inf"}) {
    if (l == w) return true;
  }
  return false;
}

// True when the text can be written as a plain scalar and reads back as the
// same text, by this reader and by YAML 1.1 readers.
bool PlainSafe(std::string_view s) {
  if (s.empty() || IsReservedWord(s)) return false;
  // Text that would come back as another kind needs quotes: the string "123" would be read as an
  // integer.
  if (ResolvePlainScalar(s).kind() != Value::Kind::String) return false;
  const char c0 = s.front();
  // Stricter than this reader needs. "2024-01-01" and "12:30" resolve to strings here, but a YAML
  // 1.1 reader may take them for a date and a base-60 number, so a leading digit is enough to
  // force quotes.
  if ((c0 >= '0' && c0 <= '9') || std::string_view("+-.?:,[]{}#&*!|>'\"%@` \t").find(c0) !=
                                      std::string_view::npos) {
    return false;
  }
  if (s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Control and non-ASCII bytes rule out the plain style; such text goes on to a literal block
    // or double quotes.
    if (c < 0x20 || c >= 0x7f) return false;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',') return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    // " #" would start a comment. Index i - 1 is valid because a leading # was already refused
    // above.
    if (c == '#' && s[i - 1] == ' ') return false;
  }
  return true;
}

// Writes the highest hex digit first, padded to the full width: kind x, value 0x1B and width 2
// give \x1B.
void AppendHex(std::string& out, char kind, uint32_t v, int width) {
  static const char* kDigits = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

// Expects valid UTF-8, which ScalarText checks first; a negative result from DecodeRune would
// otherwise be escaped as if it were a control character.
std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int r = DecodeRune(s, i, len);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          AppendHex(out, 'x', static_cast<uint32_t>(r), 2);
        } else if (r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF || !IsPrint(r)) {
          if (r > 0xFFFF) {
            AppendHex(out, 'U', static_cast<uint32_t>(r), 8);
          } else {
            AppendHex(out, 'u', static_cast<uint32_t>(r), 4);
          }
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Multi-line text that a literal block carries unchanged.
bool LiteralSafe(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  // Leading blanks would be taken as part of the block's indentation, which is detected from its
  // first non-empty line. front() is valid because a newline was found above.
  if (s.front() == ' ' || s.front() == '\n' || s.front() == '\t') return false;
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  // The writer uses just the "|" and "|-" headers, which keep one final newline or none. Text
  // ending in two or more needs double quotes.
  if (trailing > 1) return false;
  size_t line_start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int r = DecodeRune(s, i, len);
    // Newlines are handled before the control character test, which would otherwise reject them.
    // Tabs get no such exception, so a tab anywhere sends the text to double quotes.
    if (r == '\n') {
      std::string_view line = s.substr(line_start, i - line_start);
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return false;
      line_start = i + 1;
    } else if (r < 0x20 || r == 0x7f || r == 0x85 || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
               !IsPrint(r)) {
      return false;
    }
    i += len;
  }
  std::string_view last = s.substr(line_start);
  if (!last.empty() && (last.back() == ' ' || last.back() == '\t')) return false;
  return true;
}

// One scalar as written after "key: " or "- ". Multi-line text becomes a
// literal block whose lines are indented by `block_indent`.
std::string ScalarText(std::string_view s, int block_indent, bool allow_block) {
  // Bytes that are not UTF-8 cannot stand in a YAML text, so they go out as base64 under a tag the
  // reader decodes: the single byte FF becomes "!!binary /w==".
  if (!IsValidUTF8(s)) {
    return "!!binary " + YAML::EncodeBase64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  if (PlainSafe(s)) return std::string(s);
  if (allow_block && LiteralSafe(s)) {
    // "a\nb\n" gets "|" and "a\nb" gets "|-"; the final newline is then cut from the body, because
    // the header already stands for it.
    std::string out = s.back() == '\n' ? "|" : "|-";
    std::string_view body = s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
    const std::string pad(static_cast<size_t>(block_indent), ' ');
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
      out += "\n";
      // Empty lines get no padding, which leaves no trailing blanks and still reads back as an
      // empty line.
      if (!line.empty()) out += pad + std::string(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return out;
  }
  return DoubleQuoted(s);
}

// Gives the text of a value that fits after "key: " or "- ", including empty collections as [] and
// {}. A non-empty list or map is an error here, so callers must send those to MapBody or ListBody.
Result<std::string> AtomText(const Value& v, int block_indent, bool allow_block) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::string("null");
    case Value::Kind::Bool: return std::string(v.AsBool() ? "true" : "false");
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Uint: return std::to_string(v.AsUint());
    case Value::Kind::Float: {
      double d = v.AsFloat();
      if (std::isnan(d)) return std::string(".nan");
      if (std::isinf(d)) return std::string(d > 0 ? ".inf" : "-.inf");
      std::string t = FormatFloatShort(d);
      // Keep it a float when read back.
      if (t.find_first_of(".e") == std::string::npos) t += ".0";
      return t;
    }
    case Value::Kind::String: return ScalarText(v.AsString(), block_indent, allow_block);
    case Value::Kind::List:
      if (v.AsList().empty()) return std::string("[]");
      break;
    case Value::Kind::Map:
      if (v.AsMap().empty()) return std::string("{}");
      break;
  }
  return Fail(Err("yaml: not a scalar"));
}

bool IsBlock(const Value& v) {
  return (v.IsList() && !v.AsList().empty()) || (v.IsMap() && !v.AsMap().empty());
}

class Writer {
 public:
  static constexpr size_t kMaxImplicitKey = 1000;  // bytes, so never over 1024 characters

  // With first_inline the first entry continues a line that already holds "- ", so its indentation
  // is skipped. On success the output ends with a newline, which the next entry relies on. A
  // failure leaves partial text in out_, and EmitYAML then discards the writer.
  Result<void> MapBody(const Map& m, int indent, bool first_inline, int depth) {
    if (depth > kMaxDepth) return Fail(Err("yaml: value nested too deeply"));
    bool first = true;
    for (const Map::Entry* e : m.WriteOrder()) {
      if (!(first && first_inline)) out_.append(static_cast<size_t>(indent), ' ');
      first = false;
      // Block style is off because a literal block cannot serve as an implicit key; multi-line
      // keys are double quoted.
      auto key = ScalarText(e->first, 0, false);
      if (key.size() > kMaxImplicitKey) {
        // A reader takes an implicit key of at most 1024 characters; a
        // longer one is written as an explicit key.
        out_ += "? ";
        out_ += key;
        out_ += "\n";
        out_.append(static_cast<size_t>(indent), ' ');
      } else {
        out_ += key;
      }
      out_ += ":";
      if (auto r = Child(e->second, indent, indent + 4, depth); !r.has_value()) return r;
    }
    return Ok();
  }

  Result<void> ListBody(const List& l, int indent, bool first_inline, int depth) {
    if (depth > kMaxDepth) return Fail(Err("yaml: value nested too deeply"));
    bool first = true;
    for (const Value& v : l) {
      if (!(first && first_inline)) out_.append(static_cast<size_t>(indent), ' ');
      first = false;
      out_ += "- ";
      if (v.IsMap() && !v.AsMap().empty()) {
        // The extra 2 is the width of "- ", which lines up later keys with the first: at indent 4
        // the dash is in column 4 and every key in column 6.
        if (auto r = MapBody(v.AsMap(), indent + 2, true, depth + 1); !r.has_value()) return r;
      } else if (v.IsList() && !v.AsList().empty()) {
        if (auto r = ListBody(v.AsList(), indent + 2, true, depth + 1); !r.has_value()) return r;
      } else {
        auto t = AtomText(v, indent + 2, true);
        if (!t.has_value()) return Fail(t.error());
        out_ += *t;
        out_ += "\n";
      }
    }
    return Ok();
  }

  std::string& out() { return out_; }

 private:
  // The value after "key:"; nested blocks start on the next line at `child`.
  Result<void> Child(const Value& v, int /*indent*/, int child, int depth) {
    // Empty collections are not blocks and stay on the key's line; a bare "key:" would read back
    // as null.
    if (IsBlock(v)) {
      out_ += "\n";
      if (v.IsMap()) return MapBody(v.AsMap(), child, false, depth + 1);
      return ListBody(v.AsList(), child, false, depth + 1);
    }
    auto t = AtomText(v, child, true);
    if (!t.has_value()) return Fail(t.error());
    out_ += " ";
    out_ += *t;
    out_ += "\n";
    return Ok();
  }

  std::string out_;
};

}  // namespace

// Order decides the kind: fixed words, then signed and unsigned integers, then floats, and text
// for whatever is left, such as "1.2.3".
Value ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  const char c0 = s[0];
  // Numbers must start with a digit, sign or dot, so ordinary words skip the parsers below, and
  // "inf" or "nan" without a dot stays text.
  if (!((c0 >= '0' && c0 <= '9') || c0 == '+' || c0 == '-' || c0 == '.')) return Value(s);
  if (auto i = ParseInt(s, 64); i.has_value()) return Value(*i);
  // Reached for values beyond int64_t: 9223372036854775808 becomes a Uint, and
  // 18446744073709551616, too big for this as well, falls through to the float check.
  if (auto u = ParseUint(s, 64); u.has_value()) return Value(*u);
  if (auto sp = SpecialFloat(s)) return Value(*sp);
  if (MatchesFloatSyntax(s)) {
    if (auto f = ParseFloat(s, 64); f.has_value()) return Value(*f);
  }
  return Value(s);
}

Result<Value> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    // Load builds the first document of the text; any later ones are ignored.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // An empty or comment-only file is a valid configuration without entries, so it gives an empty
  // map, not an error.
  if (root.IsNull() || !root.IsDefined()) return Value::NewMap();
  if (!root.IsMap()) return Fail(Err("yaml: the top level is not a mapping"));
  try {
    Reader r;
    return r.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("yaml: {}", e.msg));
  }
}

Result<std::string> EmitYAML(const Value& map) {
  if (!map.IsMap()) return Fail(Err("yaml: the top level must be a map"));
  // MapBody writes nothing for an empty map, so the braces are added here.
  if (map.AsMap().empty()) return std::string("{}\n");
  Writer w;
  if (auto r = w.MapBody(map.AsMap(), 0, false, 0); !r.has_value()) return Fail(r.error());
  // out() returns a reference, so without the move the whole text would be copied.
  return std::move(w.out());
}

}  // namespace corelib::config
