/*
 * Drops the executable's resident pages by parsing /proc/self/smaps into one record per mapping,
 * then advising the kernel on those that qualify. Parsing ends before the first page is dropped,
 * so the sizes summed are those from before the call. The heap trim is separate and shares no
 * state with this.
 */
#include "client/daemon/utils/code_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace client::daemon::utils {
namespace {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool readOnly = false;
  bool ours = false;
  long rssKiB = 0;
  long anonymousKiB = -1;  // unknown until its "Anonymous:" line
};

// Requiring exactly 0 also rejects -1, a count never read. A private page dropped by MADV_DONTNEED
// would fault back with the file's bytes, losing what was written to it.
bool Candidate(const Mapping& m) { return m.ours && m.readOnly && m.anonymousKiB == 0 && m.rssKiB > 0; }

}  // namespace

corelib::Result<size_t> ReleaseCodePages() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return corelib::Fail(corelib::ErrnoError(errno));
  const std::string self(exe, static_cast<size_t>(n));

  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return corelib::Fail(corelib::Wrap(corelib::ErrnoError(errno), "open /proc/self/smaps"));
  std::vector<Mapping> found;
  Mapping cur;  // a default mapping is never a candidate
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path = 0;
    // A mapping's first line: "start-end perms offset dev inode [path]".
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path) >= 3 &&
        line.find(':') > line.find(' ')) {
      // A mapping's counts follow its first line, so it can be judged only when the next one
      // starts; the last is judged after the loop.
      if (Candidate(cur)) found.push_back(cur);
      cur = Mapping{.start = start, .end = end, .readOnly = perms[1] != 'w'};
      cur.ours = path > 0 && line.compare(static_cast<size_t>(path), std::string::npos, self) == 0;
      continue;
    }
    long kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) cur.rssKiB = kib;
    if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1) cur.anonymousKiB = kib;
  }
  if (Candidate(cur)) found.push_back(cur);

  size_t released = 0;
  for (const Mapping& m : found) {
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) {
      return corelib::Fail(corelib::ErrnoError(errno));
    }
    // Counts what smaps showed as resident, not the mapping's length: Rss 120 kB adds 122880.
    released += static_cast<size_t>(m.rssKiB) * 1024;
  }
  return released;
}

void TrimHeap() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#else
  ::malloc_trim(0);
#endif
}

}  // namespace client::daemon::utils
