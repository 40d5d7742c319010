/*
 * Sets up nghttp2 sessions with shared limits and gives them an allocator whose blocks are counted
 * against a Budget. The four memory functions receive that Budget as their user pointer and find a
 * block's size in the header before it, so a free or resize needs only the pointer. NewSession
 * gathers callbacks and options in temporary objects, builds the session from them and frees them
 * on every path.
 */
#include "corelib/rpc/session_mem.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corelib::rpc {

namespace {

// The header is as wide as the strictest alignment, so the address handed out stays as aligned as
// malloc's own: with 16-byte alignment and an 8-byte size_t it takes 16 bytes.
constexpr size_t kMemHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

void* MemMalloc(size_t n, void* ud) {
  if (n > SIZE_MAX - kMemHeader) return nullptr;
  auto* base = static_cast<char*>(std::malloc(n + kMemHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &n, sizeof(n));
  // Charged only once malloc has succeeded, and without the header; MemFree releases the same n.
  static_cast<Budget*>(ud)->Charge(n);
  return base + kMemHeader;
}

void MemFree(void* p, void* ud) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kMemHeader;
  size_t n = 0;
  std::memcpy(&n, base, sizeof(n));
  static_cast<Budget*>(ud)->Release(n);
  std::free(base);
}

void* MemCalloc(size_t count, size_t size, void* ud) {
  // Division catches a product that would wrap and yield a block too small; the size test avoids
  // dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = MemMalloc(count * size, ud);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* MemRealloc(void* p, size_t n, void* ud) {
  if (p == nullptr) return MemMalloc(n, ud);
  if (n == 0) {
    MemFree(p, ud);
    return nullptr;
  }
  size_t old = 0;
  std::memcpy(&old, static_cast<char*>(p) - kMemHeader, sizeof(old));
  // Both blocks are charged while the copy is made: growing 100 bytes to 300 peaks at 400, then
  // settles at 300. On failure the old block stays valid and charged.
  void* q = MemMalloc(n, ud);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(old, n));
  MemFree(p, ud);
  return q;
}

}  // namespace

nghttp2_mem BudgetAllocator(Budget* budget) { return nghttp2_mem{budget, MemMalloc, MemFree, MemCalloc, MemRealloc}; }

nghttp2_session* NewSession(const SessionSetup& setup, void* user, nghttp2_mem* mem) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, setup.onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, setup.onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, setup.onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, setup.onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, setup.onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, setup.onFrameSend);
  if (setup.onFrameNotSend != nullptr)
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, setup.onFrameNotSend);
  if (setup.onBeginFrame != nullptr) nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, setup.onBeginFrame);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return nullptr;
  }
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, setup.maxOutboundAcks);
  nghttp2_option_set_max_settings(opt, setup.maxSettingsEntries);
  nghttp2_option_set_max_continuations(opt, setup.maxContinuations);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  // Runs after the shared limits, so it can override them.
  if (setup.tune) setup.tune(opt);
  nghttp2_session* session = nullptr;
  const int rv = setup.server ? nghttp2_session_server_new3(&session, cbs, user, opt, mem)
                              : nghttp2_session_client_new3(&session, cbs, user, opt, mem);
  // nghttp2 copies both objects into the session, so they can go whether or not it was made.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  return rv == 0 ? session : nullptr;
}

}  // namespace corelib::rpc
