// What the server's and the client's nghttp2 sessions share: an allocator
// that charges every block to a budget, and header fields built from views.
#pragma once

#include <nghttp2/nghttp2.h>

#include <string_view>

#include "corelib/rpc/budget.h"

namespace corelib::rpc {

// nghttp2's allocator over malloc with a size word in front of every block,
// each block charged to `budget`, which must outlive the session.
nghttp2_mem BudgetAllocator(Budget* budget);

// A header field naming `name` and `value`, which must outlive its use.
inline nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace corelib::rpc
