// Two lines in the API log for every call of service CLI: when it starts,
// and when it ends with its outcome. A user's lines are bounded by its
// LogBudget; what is left out is counted in a line of its own within a
// second, whether or not any other call comes.
#pragma once

#include "corelib/rpc/status.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/daemon/api/log_budget.h"
#include "client/daemon/api/work.h"

namespace client::daemon::api {

using corelib::rpc::Status;
using corelib::rpc::StatusCode;

// The error of a call as the API log writes it: a plain failure (status 2)
// as its text, any other status as "rpc error: code = <Code> desc = <text>".
std::string ErrorText(const Status& status);

class ApiLog {
 public:
  // timers (not owned) runs the count of left-out lines; it must outlive
  // every call.
  ApiLog(size_t burst, size_t perSecond, Timers* timers);

  // One call's lines: the first is written by Start, the second by End,
  // both or neither.
  class Entry {
   public:
    Entry() = default;
    void End(const Status& status);

   private:
    friend class ApiLog;
    std::string method_;
    bool stream_ = false;
    bool write_ = false;
  };

  // `method` is the call's name in the service ("Info").
  Entry Start(std::string_view method, bool stream, const User& user);

 private:
  void report();

  LogBudget budget_;
  Timers* timers_;
  std::mutex mu_;
  bool reportDue_ = false;
};

}  // namespace client::daemon::api
