// The version of this build, the same text in both programs: the project
// version and the commit the tree was built from.
#pragma once

namespace client::buildinfo {

// "0.1.0-1a2b3c4" ("-dirty" appended when the tree had local changes;
// "-unknown" in place of the commit outside a git checkout).
extern const char* const Version;

}  // namespace client::buildinfo
