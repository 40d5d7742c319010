/*
 * Checks texts in the order given and words the refusal of the first one over its bound.
 */
#include "client/daemon/api/limits.h"

#include <fmt/format.h>

namespace client::daemon::api {

std::optional<Status> TooLong(std::initializer_list<BoundedText> texts) {
  for (const BoundedText& t : texts) {
    // Sizes are bytes; exactly max passes.
    if (t.text.size() <= t.max) continue;
    return Status(StatusCode::UNKNOWN,
                        fmt::format("{} is too long: {} bytes, at most {}", t.what, t.text.size(), t.max));
  }
  return std::nullopt;
}

}  // namespace client::daemon::api
