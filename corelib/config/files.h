// File helpers of the configuration store: lexical path handling and the
// atomic replacement of a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corelib/base/err.h"

namespace corelib::config {

// Lexical clean-up: repeated and trailing separators, "." and ".." elements;
// the empty path becomes ".".
std::string CleanPath(std::string_view p);
// dir and name joined with one separator, then cleaned; empty parts are left out.
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last element, cleaned.
std::string DirOf(std::string_view p);
// p made absolute against the working directory, cleaned.
Result<std::string> AbsPath(std::string_view p);
// The file's path with every symbolic link resolved; empty when that fails.
std::string ResolveLinks(const std::string& p);

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// The steps of AtomicWriteFile, for tests that make one of them fail.
enum class WriteStep { kCreate, kWrite, kSync, kOwner, kMode, kClose, kRename, kSyncDir };
using WriteHook = std::function<Result<void>(WriteStep)>;

// Replaces the file at `path` with `data` so that a reader, a crash or a full
// disk only ever sees the old or the new content, whole: the data goes to a
// temporary file in the same folder, is synced and renamed over the target.
// An existing file keeps its mode and owner (a symbolic link is followed and
// its target replaced); a new file gets mode 0644 less the umask. The
// temporary file has mode 0600 until its final mode and owner are set on it
// just before the rename; temporary files that killed writers left beside
// the target are removed first.
Result<void> AtomicWriteFile(const std::string& path, std::string_view data,
                             const WriteHook& hook = {});

// Removes the temporary files that writers of `target` (AtomicWriteFile)
// left beside it when they died before their rename; one that a live writer
// holds is kept. Best effort: a folder that cannot be read, or a file that
// cannot be removed, is left as it is.
void RemoveStaleTemps(const std::string& target);

}  // namespace corelib::config
