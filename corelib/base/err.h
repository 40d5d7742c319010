// Error values: a message, wrapped causes, sentinel identity, an optional
// typed payload and an optional gRPC status code. Copies share one node, so
// identity survives wrapping and a payload found through As<T> can be updated
// in place by whoever holds any copy.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

// fmt's formatting core is compiled once, in cmake/fmt.cc; without this every
// file that logs (fmt::format_to in the log calls) compiled it again.
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                        locale_ref);
}  // namespace detail
FMT_END_NAMESPACE

namespace corelib {

class Err {
 public:
  // A plain error with this exact text; each call makes a new identity, so a
  // namespace-scope `const Err ErrFoo = Err("...")` is a sentinel.
  explicit Err(std::string message);

  // Text `message` with the given causes attached (for "%w" anywhere in the
  // text, or two causes as in "%w: %w").
  Err(std::string message, std::vector<Err> causes);

  const std::string& Message() const { return node_->message; }
  const std::vector<Err>& Causes() const { return node_->causes; }

  // Same error object (not the same text).
  bool SameAs(const Err& other) const { return node_ == other.node_; }

  // A new error with the same text and causes plus a payload or status code.
  // The result wraps this error, so Is(result, *this) holds.
  template <typename T>
  Err WithPayload(T payload) const {
    Err e(node_->message, {*this});
    e.node_->payload = std::make_shared<std::any>(std::move(payload));
    return e;
  }
  Err WithCode(int grpc_code) const {
    Err e(node_->message, {*this});
    e.node_->code = grpc_code;
    return e;
  }

  // This node's own payload and code (As<T> and StatusCode search the tree).
  std::any* Payload() const { return node_->payload.get(); }
  std::optional<int> OwnCode() const { return node_->code; }

 private:
  struct Node {
    std::string message;
    std::vector<Err> causes;
    std::shared_ptr<std::any> payload;
    std::optional<int> code;
  };
  std::shared_ptr<Node> node_;
};

template <typename T>
using Result = tl::expected<T, Err>;

// `return Fail(err);` from a function returning Result<T>.
inline tl::unexpected<Err> Fail(Err e) { return tl::unexpected<Err>(std::move(e)); }
inline Result<void> Ok() { return {}; }

// A new error whose text is the formatted arguments, with no cause.
template <typename... A>
Err Errorf(fmt::format_string<A...> f, A&&... args) {
  return Err(fmt::format(f, std::forward<A>(args)...));
}

// "phrase: cause", with the cause attached.
Err Wrap(const Err& cause, std::string_view phrase);

// Formatted phrase, then ": cause", with the cause attached.
template <typename... A>
Err Wrapf(const Err& cause, fmt::format_string<A...> f, A&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<A>(args)...));
}

// "a: b" with both attached, the "%w: %w" form.
Err Join2(const Err& a, const Err& b);

// True when target is err itself or any cause, depth first.
bool Is(const Err& err, const Err& target);

// The first payload of type T in the tree (depth first), or nullptr.
template <typename T>
T* As(const Err& err) {
  if (std::any* p = err.Payload()) {
    if (T* v = std::any_cast<T>(p)) return v;
  }
  for (const Err& c : err.Causes()) {
    if (T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// The first gRPC status code in the tree, if any.
std::optional<int> StatusCode(const Err& err);

// The errno an OS failure carries.
struct Errno {
  int value;
};

// Go-style OS failure text: "open /path: permission denied". With an empty
// path the text is "op: <reason>".
Err OsError(std::string_view op, std::string_view path, int errno_value);
// Only the reason, e.g. "connection refused".
Err ErrnoError(int errno_value);
// The lower-case reason text for an errno.
std::string ErrnoText(int errno_value);
// True when the tree carries an OS failure with this errno.
bool IsErrno(const Err& err, int errno_value);

}  // namespace corelib

template <>
struct fmt::formatter<corelib::Err> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corelib::Err& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
