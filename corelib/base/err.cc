/*
 * Builds trees of errors and searches them. Each wrapping makes a new node that holds its full
 * text and its causes, so reading a message needs no walk, while identity and status codes are
 * looked up depth first.
 */
#include "corelib/base/err.h"

#include <cctype>
#include <cstring>

namespace corelib {

Err::Err(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Err::Err(std::string message, std::vector<Err> causes) : Err(std::move(message)) {
  node_->causes = std::move(causes);
}

Err Wrap(const Err& cause, std::string_view phrase) {
  std::string text(phrase);
  text += ": ";
  text += cause.Message();
  return Err(std::move(text), {cause});
}

Err Join2(const Err& a, const Err& b) {
  return Err(a.Message() + ": " + b.Message(), {a, b});
}

bool Is(const Err& err, const Err& target) {
  if (err.SameAs(target)) return true;
  for (const Err& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

std::optional<int> StatusCode(const Err& err) {
  // An outer code wins over one further down.
  if (auto c = err.OwnCode()) return c;
  for (const Err& c : err.Causes()) {
    if (auto code = StatusCode(c)) return code;
  }
  return std::nullopt;
}

std::string ErrnoText(int errno_value) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errno_value, buf, sizeof buf);
  std::string text(s);
  // Lowers a capital only when no second capital follows: "Permission denied" changes, a text that
  // opens with an abbreviation keeps its case.
  if (!text.empty() && text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Err ErrnoError(int errno_value) {
  return Err(ErrnoText(errno_value)).WithPayload(Errno{errno_value});
}

Err OsError(std::string_view op, std::string_view path, int errno_value) {
  std::string head(op);
  if (!path.empty()) {
    head += ' ';
    head += path;
  }
  return Wrap(ErrnoError(errno_value), head);
}

bool IsErrno(const Err& err, int errno_value) {
  // Only the first Errno in the tree is compared; a different one under a later cause is not
  // looked at.
  const Errno* e = As<Errno>(err);
  return e != nullptr && e->value == errno_value;
}

}  // namespace corelib
