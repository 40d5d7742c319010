// The feedback commands' checks and output, apart from the calls that need
// a daemon: the input tests that run before any upload, the progress lines
// and the list and detail views.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "client/cli/handler/handler.h"
#include "client/proto/cli.pb.h"
#include "corelib/base/err.h"

namespace client::cli::headerless {

inline constexpr int32_t feedbackTypeSuggestion = 1;
inline constexpr int32_t feedbackTypeUnclearFunction = 2;
inline constexpr int32_t feedbackTypeBugReport = 3;
// In characters (code points; an invalid byte counts as one).
inline constexpr size_t feedbackContentMaxLength = 1000;

// The last element of path, trailing slashes ignored: "." for an empty
// path, "/" for slashes alone.
std::string pathBase(std::string_view path);

corelib::Result<int32_t> parseFeedbackType(std::string_view text);
corelib::Result<void> checkFeedbackContent(std::string_view content);

// Each attachment against the manager's limits (maxFileSize 0 and an empty
// list: no limit); the first failure ends the test.
corelib::Result<void> validateAttachments(const std::vector<std::string>& paths, int64_t maxFileSize,
                                          const std::vector<std::string>& supportedExtensions);

// The log window of a feedback with logs; checkType also refuses a type
// other than a bug report.
struct LogWindow {
  std::string start, end;
  int64_t expireDays = 1;
};
corelib::Result<void> validateLogWindow(const LogWindow& w, bool checkType, int64_t type);

// Prints each progress message as it arrives; returns the stream's outcome.
corelib::Result<void> renderFeedbackProgress(std::ostream& out, handler::FeedbackStream& stream);

std::string feedbackTypeName(int64_t type);
std::string feedbackStatus(bool replied);
std::string feedbackFileNames(const google::protobuf::RepeatedPtrField<Feedback::FileRef>& files);
// One line of at most 60 columns, then "..." when it was cut.
std::string truncateFeedbackContent(std::string_view content);
void printFeedbackList(std::ostream& out, const Feedback::List& list);
void printFeedback(std::ostream& out, const Feedback& fb);

}  // namespace client::cli::headerless
