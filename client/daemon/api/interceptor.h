// Two lines in the API log for every call of service CLI: when it starts,
// and when it ends with its outcome.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <set>
#include <string>

#include "client/daemon/api/log_budget.h"
#include "client/daemon/api/peer.h"

namespace client::daemon::api {

// The error of a call as the API log writes it: a plain failure (status 2)
// as its text, any other status as "rpc error: code = <Code> desc = <text>".
std::string ErrorText(const grpc::Status& status);

class ApiLogInterceptorFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // peers tells whose a call is; budget (not owned, shared by the servers of
  // one socket) bounds the lines of each user but root.
  ApiLogInterceptorFactory(const PeerTable* peers, LogBudget* budget);
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

 private:
  const PeerTable* peers_;
  LogBudget* budget_;
  // Full method names of the service's streaming and unary calls; a path the
  // service does not have is answered by gRPC itself and not logged.
  std::set<std::string> unary_;
  std::set<std::string> stream_;
};

}  // namespace client::daemon::api
