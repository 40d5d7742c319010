/*
 * Turns a value into plain text by a switch on its JSON type, calling itself for the elements of
 * lists and objects. Floats go through FloatText, which picks fixed or exponent form.
 */
#include "corelib/db/src/tsdb/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace corelib::db::tsdb {

namespace {

// Shortest digits that read back exactly, %g-style: exponent form when the
// decimal exponent is below -4 or at least 6.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  // Neither infinity nor NaN has an exponent to search for below, so both leave early.
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t epos = sci.find('e');
  // The scientific form is written first to learn the exponent: 1000000 gives 1e+06, so 6 and
  // exponent form; 123456 gives 1.23456e+05, so 5 and fixed form.
  int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, epos);
    int e = exp;
    return fmt::format("{}e{}{:02d}", mant, e < 0 ? '-' : '+', e < 0 ? -e : e);
  }
  // Exponents here run from -4 to 5, so the fixed digits fit in buf.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fend);
}

}  // namespace

std::string ValueText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return FloatText(v.get<double>());
    case Value::value_t::string:
      // Without quotes or escapes, also inside lists, so ["a b"] and ["a","b"] both give [a b].
      return v.get<std::string>();
    case Value::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const Value& e : v) {
        if (!first) s += ' ';
        first = false;
        s += ValueText(e);
      }
      return s + "]";
    }
    case Value::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // keys in ascending order
        if (!first) s += ' ';
        first = false;
        s += k;
        s += ':';
        s += ValueText(e);
      }
      return s + "]";
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  return v.dump();
}

}  // namespace corelib::db::tsdb
