// What the server's and the client's nghttp2 sessions share: their making
// with the bounds both ends set, an allocator that charges every block to a
// budget, and header fields built from views.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "corelib/rpc/budget.h"

namespace corelib::rpc {

// nghttp2's allocator over malloc with a size word in front of every block,
// each block charged to `budget`, which must outlive the session.
nghttp2_mem BudgetAllocator(Budget* budget);

struct SessionSetup {
  bool server = false;
  nghttp2_on_begin_headers_callback onBeginHeaders = nullptr;
  nghttp2_on_header_callback onHeader = nullptr;
  nghttp2_on_frame_recv_callback onFrameRecv = nullptr;
  nghttp2_on_data_chunk_recv_callback onDataChunk = nullptr;
  nghttp2_on_stream_close_callback onStreamClose = nullptr;
  nghttp2_on_frame_send_callback onFrameSend = nullptr;
  nghttp2_on_frame_not_send_callback onFrameNotSend = nullptr;
  nghttp2_on_begin_frame_callback onBeginFrame = nullptr;
  // What the peer may make this end queue or hold: PING and SETTINGS
  // acknowledgements, entries of one SETTINGS frame, CONTINUATION frames of
  // one header block.
  size_t maxOutboundAcks = 64;
  size_t maxSettingsEntries = 32;
  size_t maxContinuations = 8;
  // The options of one end only.
  std::function<void(nghttp2_option*)> tune;
};

// A session over `mem` for `user`; no closed streams are kept and the
// peer's compression table is at most 4 KiB. Null when nghttp2 could not
// make it.
nghttp2_session* NewSession(const SessionSetup& setup, void* user, nghttp2_mem* mem);

// A header field naming `name` and `value`, which must outlive its use.
inline nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace corelib::rpc
