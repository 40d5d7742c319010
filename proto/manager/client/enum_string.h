#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace manager::v25::client {

// The name of an enumeration value, or its number in decimal when the value
// has no name (proto3 enumerations are open; `_Name` would give "").
template <typename E>
requires google::protobuf::is_proto_enum<E>::value std::string EnumString(E value) {
  const auto* descriptor = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* named = descriptor->FindValueByNumber(static_cast<int>(value))) {
    return named->name();
  }
  return std::to_string(static_cast<int>(value));
}

}  // namespace manager::v25::client
