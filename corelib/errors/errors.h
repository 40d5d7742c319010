// The structured error record that the services exchange, and Instance, the
// per-service object that turns any failure into such a record.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corelib/base/err.h"

namespace corelib::errors {

// The code of a failure that carried no code of its own.
inline constexpr std::string_view CodeInternal = "shared.system.internal";

struct Error {
  std::string Code;
  std::map<std::string, std::string> Meta;
  std::string Reason;
  // Absent (JSON null) and empty ([]) are different on the wire.
  std::optional<std::vector<std::string>> Chain;
  std::string TraceID;

  // The text form: code {k=v,...} [svc1>svc2] trace=T: reason, each part
  // after the code only when it is set.
  std::string Message() const;

  // The service where the error arose first, or "".
  std::string Origin() const;

  // The compact JSON wire form with keys code, meta (only when not empty),
  // reason (only when not empty), chain (null when absent) and trace_id.
  Result<std::string> MarshalJSON() const;
  // Fills the record from the wire form; keys it does not know are ignored,
  // keys that are missing (or null, for texts) keep the record's values.
  Result<void> UnmarshalJSON(std::string_view data);
  // MarshalJSON, or "" when it fails.
  std::string Marshal() const;

  // An error value whose message is the text form and which carries a copy
  // of this record as its payload (found again by Instance::FromError).
  Err ToErr() const;
};

// A new trace identifier: a random version-4 UUID in its 36-character form.
std::string NewTraceID();

// A logging callback: takes any number of values, like a log call.
using LogFunc = std::function<void(const std::vector<std::any>&)>;

// `err` receives the record (as std::shared_ptr<Error>); `stack` receives the
// call stack as text, only for records made from a plain failure.
struct loggers {
  LogFunc err;
  LogFunc stack;
};

struct wildcardLogger {
  std::string prefix;
  loggers lg;
};

class Instance {
 public:
  explicit Instance(std::string service) : service_(std::move(service)) {}

  const std::string& Service() const { return service_; }

  // Callbacks for codes that match no other entry.
  void SetDefaultLog(loggers lg);
  // Callbacks for one exact code; they win over every prefix, even when empty.
  void SetExactLog(std::string code, loggers lg);
  // Callbacks for codes that begin with prefix; the longest prefix wins, the
  // earlier one between equals.
  void AddWildcardLog(std::string prefix, loggers lg);

  // No record for no error. A record carried anywhere inside err is stamped
  // in place and that same record is returned (the result keeps err alive);
  // otherwise FromErrorString(err's text).
  std::shared_ptr<Error> FromError(const std::optional<Err>& err);

  // Never null: the record when text is its JSON form, else a new internal
  // record whose reason is text.
  std::shared_ptr<Error> FromErrorString(std::string_view text);

 private:
  void adopt(Error& e) const;
  void appendHop(Error& e) const;
  loggers resolve(const std::string& code) const;
  void logEvent(const std::shared_ptr<Error>& e, bool origin) const;

  std::string service_;
  mutable std::shared_mutex mu_;
  loggers defaultLog_;
  std::map<std::string, loggers> exactLog_;
  std::vector<wildcardLogger> wildcardLog_;
};

}  // namespace corelib::errors

template <>
struct fmt::formatter<corelib::errors::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corelib::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
