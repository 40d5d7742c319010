// The methods of the service the daemon does not call: each is recorded and
// answers with a scripted answer when one is queued, else UNIMPLEMENTED.

#include "tools/devmanager/service.h"

namespace tools::devmanager {

#define DM_DEFINE(Method, Req, Resp) \
  grpc::Status Service::Method(grpc::ServerContext* ctx, const pb::Req* req, pb::Resp* resp) { \
    m_.Record(#Method, ctx, *req); \
    if (auto s = m_.Scripted(#Method, ctx, resp)) return *s; \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served by the development manager"); \
  }
DM_SCRIPTED_ONLY_METHODS(DM_DEFINE)
#undef DM_DEFINE

}  // namespace tools::devmanager
