// A value of any kind, as point fields and query results carry them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corelib::db::tsdb {

using Value = nlohmann::json;

// The plain text form of a value: texts as they are, numbers in their
// shortest form (floats switch to exponent form from 1e+06 and below 1e-04),
// null as "<nil>", lists as "[a b]", objects as "map[k:v k2:v2]".
std::string ValueText(const Value& v);

}  // namespace corelib::db::tsdb
