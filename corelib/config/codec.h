// Readers and writers of the three file formats. Each reader gives the
// top-level map of the file (an empty map for an empty or null document);
// each writer takes a map value and gives the file's text.
#pragma once

#include <string>
#include <string_view>

#include "corelib/base/err.h"
#include "corelib/config/value.h"

namespace corelib::config {

// How deep a document may nest before a parser refuses it, so that a
// hostile file cannot exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// YAML: plain scalars resolve to null ("", "~", "null"), flags ("true",
// "false" in three cases), integers (decimal, 0x, 0o, 0b, a leading-zero
// octal, underscores between digits), floats (".inf", ".nan" included) and
// otherwise text; quoted scalars are always text. A top level that is not a
// map and a key given twice are errors.
Result<Value> ParseYAML(std::string_view text);
// Four spaces per level, natural key order, quoting wherever a plain scalar
// would read back as something else, literal blocks for multi-line text.
Result<std::string> EmitYAML(const Value& map);

Result<Value> ParseJSON(std::string_view text);
// Two-space indentation, ascending key order.
Result<std::string> EmitJSON(const Value& map);

Result<Value> ParseTOML(std::string_view text);
// The TOML writer's own layout, ascending key order; null values are left out.
Result<std::string> EmitTOML(const Value& map);

// How the YAML reader resolves a plain (unquoted, untagged) scalar.
Value ResolvePlainScalar(std::string_view text);

}  // namespace corelib::config
