/*
 * Finds a host identifier by trying three files in a fixed order and normalises its form. A source
 * that is unreadable or fails its check passes the turn to the next, so missing files never become
 * an error. The file roots are read from the environment on each call.
 */
#include "client/daemon/utils/device_id.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace client::daemon::utils {
namespace {

std::string Root(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The first line of a file, without its line end; nullopt when unreadable.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream f(path);
  if (!f.is_open()) return std::nullopt;
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string HostID() {
  if (auto dmi = FirstLine(Root("HOST_SYS", "/sys") + "/class/dmi/id/product_uuid"); dmi && !dmi->empty()) {
    return Lower(*dmi);
  }
  // Hyphens are put in as in a UUID, 00112233-4455-6677-8899-aabbccddeeff, which makes 36
  // characters that GetDeviceID strips again.
  if (auto mid = FirstLine(Root("HOST_ETC", "/etc") + "/machine-id"); mid && mid->size() == 32) {
    const std::string& m = *mid;
    return m.substr(0, 8) + "-" + m.substr(8, 4) + "-" + m.substr(12, 4) + "-" + m.substr(16, 4) + "-" +
           m.substr(20, 12);
  }
  if (auto boot = FirstLine(Root("HOST_PROC", "/proc") + "/sys/kernel/random/boot_id"); boot && !boot->empty()) {
    return Lower(*boot);
  }
  return "";
}

}  // namespace

// With no usable source the result is a success holding an empty string, so callers must check for
// that themselves.
corelib::Result<std::string> GetDeviceID() {
  std::string id = HostID();
  if (id.size() == 36 && id.find('-') != std::string::npos) id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace client::daemon::utils
