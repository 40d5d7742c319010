// The calls every logger offers: printf-style (Debugf, ...) with format
// strings checked at compile time, and print-style (Debug, ...). The caller's
// position travels with each call, so caller reporting needs no stack walk.
#pragma once

#include <concepts>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "corelib/base/err.h"
#include "corelib/base/quote.h"
#include "corelib/log/level.h"

namespace corelib::log {

// An argument that is the system's own text of several lines (what a tool
// printed): its line ends and tabs stay, every other control is escaped.
struct Lines {
  std::string_view text;
};

// A format string together with the position of the call that wrote it.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  // fmt::runtime(text) for a format only known at run time.
  FormatAt(fmt::basic_runtime<char> r, std::source_location l = std::source_location::current())
      : fmt(r), loc(l) {}

  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

namespace detail {

template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

// Texts and errors reach a line escaped: they may carry what a caller or
// the manager wrote, and a raw line end or terminal escape in them would
// forge a line of the log or act on the terminal that shows it. The
// format's own text is written as it is.
template <typename T>
decltype(auto) ForLine(const T& v) {
  if constexpr (std::is_same_v<T, Lines>) {
    return EscapeControls(v.text, true);
  } else if constexpr (kIsText<T>) {
    return EscapeControls(std::string_view(v));
  } else if constexpr (std::is_base_of_v<Err, T>) {
    return EscapeControls(v.Message());
  } else {
    return (v);
  }
}

template <typename T>
void AppendValue(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (kIsText<T> || std::is_same_v<T, Lines> || std::is_base_of_v<Err, T>) {
    out.append(ForLine(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace detail

// The first value of a print-style call; it also captures the call's
// position. Lives only for the duration of the call.
class PrintArg {
 public:
  template <typename T>
  PrintArg(const T& v, std::source_location l = std::source_location::current())
      : ptr_(&v), append_(&detail::AppendValue<T>), text_(detail::kIsText<T>), loc_(l) {}

  const std::source_location& loc() const { return loc_; }
  bool text() const { return text_; }
  void AppendTo(std::string& out) const { append_(out, ptr_); }

 private:
  const void* ptr_;
  void (*append_)(std::string&, const void*);
  bool text_;
  std::source_location loc_;
};

// Values written one after another, with a blank between two neighbours when
// neither is a text.
template <typename... Rest>
std::string PrintMessage(const PrintArg& first, const Rest&... rest) {
  std::string out;
  first.AppendTo(out);
  [[maybe_unused]] bool prev_text = first.text();
  [[maybe_unused]] auto add = [&]<typename T>(const T& v) {
    constexpr bool is_text = detail::kIsText<T>;
    if (!prev_text && !is_text) out.push_back(' ');
    detail::AppendValue<T>(out, &v);
    prev_text = is_text;
  };
  (add(rest), ...);
  return out;
}

// Self provides:
//   bool levelEnabled(Level) const;           // cheap; false: build nothing
//   void writeEntry(Level, std::string_view message, const std::source_location&) const;
// writeEntry ends the process for logLevelFatal and throws PanicError for
// logLevelPanic, after every output was written.
template <typename Self>
class LevelOps {
 public:
#define KELM_LOG_LEVEL_OPS(Name, Lv)                                                       \
  template <typename... Args>                                                              \
  void Name##f(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {          \
    logf(Lv, f.loc, fmt::string_view(f.fmt), args...);                                                       \
  }                                                                                        \
  template <typename... Rest>                                                              \
  void Name(const PrintArg& first, const Rest&... rest) const {                            \
    if (!force(Lv) && !self().levelEnabled(Lv)) return;                                    \
    self().writeEntry(Lv, PrintMessage(first, rest...), first.loc());                      \
  }                                                                                        \
  void Name(std::source_location l = std::source_location::current()) const {              \
    if (!force(Lv) && !self().levelEnabled(Lv)) return;                                    \
    self().writeEntry(Lv, std::string_view(), l);                                          \
  }

  KELM_LOG_LEVEL_OPS(Debug, logLevelDebug)
  KELM_LOG_LEVEL_OPS(Error, logLevelError)
  KELM_LOG_LEVEL_OPS(Fatal, logLevelFatal)
  KELM_LOG_LEVEL_OPS(Info, logLevelInfo)
  KELM_LOG_LEVEL_OPS(Panic, logLevelPanic)
  KELM_LOG_LEVEL_OPS(Trace, logLevelTrace)
  KELM_LOG_LEVEL_OPS(Warn, logLevelWarning)
#undef KELM_LOG_LEVEL_OPS

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }

  // Fatal ends the process and panic unwinds even when their level is off.
  static constexpr bool force(Level lv) { return lv == logLevelFatal || lv == logLevelPanic; }

  // The format was checked when FormatAt was made.
  template <typename... Args>
  void logf(Level lv, const std::source_location& loc, fmt::string_view f, Args&... args) const {
    if (!force(lv) && !self().levelEnabled(lv)) return;
    fmt::memory_buffer buf;
    // Escaped copies of the texts, references to everything else.
    std::tuple<decltype(detail::ForLine(args))...> safe(detail::ForLine(args)...);
    std::apply([&](auto&... a) { fmt::vformat_to(std::back_inserter(buf), f, fmt::make_format_args(a...)); }, safe);
    self().writeEntry(lv, std::string_view(buf.data(), buf.size()), loc);
  }
};

}  // namespace corelib::log

template <>
struct fmt::formatter<corelib::log::Lines> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const corelib::log::Lines& l, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(l.text, ctx);
  }
};
