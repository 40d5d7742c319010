/*
 * Writes the start and end lines of calls and reports how many lines a user's budget left out.
 * Start decides for both lines at once and End follows that decision through the entry. The first
 * refused call schedules a report one second later, and further refusals until then share it.
 */
#include "client/daemon/api/api_log.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::api {

namespace {

using corelib::log::A;

}  // namespace

std::string ErrorText(const Status& status) {
  // UNKNOWN carries a plain failure, so its text stands without the status wrapper.
  if (status.error_code() == StatusCode::UNKNOWN) return status.error_message();
  std::string_view name = corelib::rpc::CodeName(status.error_code());
  // A code without a name is written as its number, for example Code(99).
  if (name.empty()) {
    return fmt::format("rpc error: code = Code({}) desc = {}", static_cast<int>(status.error_code()),
                       status.error_message());
  }
  return fmt::format("rpc error: code = {} desc = {}", name, status.error_message());
}

ApiLog::ApiLog(size_t burst, size_t perSecond, Timers* timers) : budget_(burst, perSecond), timers_(timers) {}

ApiLog::Entry ApiLog::Start(std::string_view method, bool stream, const User& user) {
  Entry e;
  e.method_ = fmt::format("/client.cli.CLI/{}", method);
  e.stream_ = stream;
  // Takes room for two lines at once, so a start line is never left without its end line for lack
  // of budget.
  e.write_ = budget_.Take(user, 2);
  if (!e.write_) {
    std::lock_guard lock(mu_);
    if (!reportDue_) {
      reportDue_ = true;
      timers_->At(Timers::Clock::now() + std::chrono::seconds(1), [this] { report(); });
    }
    return e;
  }
  A.Infof("{} RPC: {} started", stream ? "Stream" : "Unary", e.method_);
  return e;
}

void ApiLog::Entry::End(const Status& status) {
  // Clearing the flag makes a second End write nothing, just like an End on a default or left-out
  // entry.
  if (!std::exchange(write_, false)) return;
  const char* kind = stream_ ? "Stream" : "Unary";
  if (status.ok()) {
    A.Infof("{} RPC: {} completed successfully", kind, method_);
  } else {
    // The error often carries the caller's own text (a path, a name): one
    // escaped line of bounded length, never a forged one.
    A.Errorf("{} RPC: {} returns error: {}", kind, method_, corelib::LogText(ErrorText(status)));
  }
}

void ApiLog::report() {
  {
    // Cleared before the counts are read: a call left out from here on schedules a new report, so
    // its count cannot be stranded.
    std::lock_guard lock(mu_);
    reportDue_ = false;
  }
  for (const auto& [who, n] : budget_.LeftOut()) {
    A.Warnf("left out {} API log line(s) of the calls of uid {} (at most {} at once and {} a second for one user)",
            n, who.has_value() ? std::to_string(*who) : std::string("unknown"), budget_.Burst(),
            budget_.PerSecond());
  }
}

}  // namespace client::daemon::api
