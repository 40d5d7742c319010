// Error values of the configuration store, compared by identity.
#pragma once

#include "corelib/base/err.h"

namespace corelib::config {

inline const Err ErrConfigFileNameEmpty("config file name is empty");
inline const Err ErrConfigFilePathEmpty("config file path is empty");
inline const Err ErrConfigFileTypeNotSupported("config file type not supported");
inline const Err ErrConfigFileNotFound("config file not found");
inline const Err ErrConfigFileFormatInvalid("config file format invalid");
inline const Err ErrConfigMaxDepthExceeded("config max depth exceeded");

// The deepest nesting of records the default walk enters; the top record is
// level 1.
inline constexpr int maxConfigDepth = 50;

}  // namespace corelib::config
