/*
 * Builds, reads and logs error records that travel between services as JSON. FromError and
 * FromErrorString either take over a record that arrived, adding this service to its chain, or
 * make a new one around plain text. Both then pass it to the callbacks chosen by its code. The
 * callback tables are shared and guarded by mu_, which is released before a callback runs.
 */
#include "corelib/errors/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corelib/base/quote.h"
#include "corelib/uuid/uuid.h"

namespace corelib::errors {

namespace {

using nlohmann::json;

// Go-style white space: the ASCII set plus the Unicode space separators.
bool IsSpaceRune(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works on whole decoded characters, as a space may take several bytes. Both ends are trimmed by
// narrowing the view, so the result still points into the caller's text.
std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    int r = DecodeRune(s, i, len);
    if (!IsSpaceRune(r)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Walk forward to find where the trailing run of spaces starts.
  size_t end = s.size(), pos = 0;
  bool in_space = false;
  while (pos < s.size()) {
    size_t len = 0;
    int r = DecodeRune(s, pos, len);
    if (IsSpaceRune(r)) {
      // Marks where a run of spaces begins; a later non-space moves end back to the full size. In
      // "a b" end becomes 1 at the space and 3 again at b, while in "a " it stays 1.
      if (!in_space) end = pos;
      in_space = true;
    } else {
      in_space = false;
      end = s.size();
    }
    pos += len;
  }
  return s.substr(0, end);
}

bool IsText(const json& v) { return v.is_string(); }

// A list of texts; null elements read as "" as on the wire's other side.
bool IsTextList(const json& v) {
  if (!v.is_array()) return false;
  for (const json& e : v) {
    if (!e.is_string() && !e.is_null()) return false;
  }
  return true;
}

std::vector<std::string> TextList(const json& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) out.push_back(e.is_null() ? std::string() : e.get<std::string>());
  return out;
}

// The probe: "code", "chain" and "trace_id" must have their types when
// present, and at least one must be present with a non-null value.
bool ProbeLooksLikeRecord(const json& doc) {
  bool any = false;
  auto check = [&](const char* key, bool (*ok)(const json&)) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    any = true;
    return ok(*it);
  };
  if (!check("code", IsText)) return false;
  if (!check("chain", IsTextList)) return false;
  if (!check("trace_id", IsText)) return false;
  // So {"trace_id":"x"} passes, while {"code":null} and {"foo":1} do not and are treated as plain
  // text.
  return any;
}

// Absent keys leave the field of e as it was. A null empties Meta and Chain but leaves the text
// fields alone. Fields are set one after another, so a failure can leave the earlier ones already
// changed.
Result<void> FillFrom(Error& e, const json& doc) {
  if (!doc.is_object()) return Fail(Err("cannot unmarshal non-object into error record"));
  auto text = [&](const char* key, std::string& dst) -> Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(Errorf("error record: {} is not a string", Quote(key)));
    dst = it->get<std::string>();
    return Ok();
  };
  if (auto r = text("code", e.Code); !r.has_value()) return r;
  if (auto it = doc.find("meta"); it != doc.end()) {
    if (it->is_null()) {
      e.Meta.clear();
    } else if (!it->is_object()) {
      return Fail(Err("error record: \"meta\" is not an object"));
    } else {
      // Collected aside, so a bad value halfway through leaves e.Meta untouched.
      std::map<std::string, std::string> meta;
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string() && !v.is_null()) {
          return Fail(Errorf("error record: meta value {} is not a string", Quote(k)));
        }
        meta[k] = v.is_null() ? std::string() : v.get<std::string>();
      }
      e.Meta = std::move(meta);
    }
  }
  if (auto r = text("reason", e.Reason); !r.has_value()) return r;
  if (auto it = doc.find("chain"); it != doc.end()) {
    if (it->is_null()) {
      e.Chain.reset();
    } else if (!IsTextList(*it)) {
      return Fail(Err("error record: \"chain\" is not a list of strings"));
    } else {
      e.Chain = TextList(*it);
    }
  }
  return text("trace_id", e.TraceID);
}

// Returns nothing for text that is not a record, which FromErrorString then keeps as a plain
// reason.
std::optional<Error> parse(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // Ordinary messages leave here without the cost of a JSON parse; the empty test must come first
  // because front needs a character.
  if (t.empty() || t.front() != '{') return std::nullopt;
  json doc = json::parse(t, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (!ProbeLooksLikeRecord(doc)) return std::nullopt;
  Error e;
  // The probe does not look at meta or reason, so {"code":"A","meta":3} gets past it and is turned
  // down here.
  if (!FillFrom(e, doc).has_value()) return std::nullopt;
  return e;
}

std::string CallStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the raw addresses are listed
    // instead.
    if (names) {
      out += names[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  // The strings lie in the same block as the array, so this one call releases them all, and a null
  // pointer does no harm.
  std::free(names);
  return out;
}

}  // namespace

// Empty parts are left out. Code A, meta k=v, chain x then y, trace t and reason r give "A {k=v}
// [x>y] trace=t: r".
std::string Error::Message() const {
  std::string s = Code;
  if (!Meta.empty()) {
    s += " {";
    bool first = true;
    for (const auto& [k, v] : Meta) {  // std::map: ascending byte order
      if (!first) s += ',';
      first = false;
      s += k;
      s += '=';
      s += v;
    }
    s += '}';
  }
  if (Chain && !Chain->empty()) {
    s += " [";
    for (size_t i = 0; i < Chain->size(); ++i) {
      if (i) s += '>';
      s += (*Chain)[i];
    }
    s += ']';
  }
  if (!TraceID.empty()) {
    s += " trace=";
    s += TraceID;
  }
  if (!Reason.empty()) {
    s += ": ";
    s += Reason;
  }
  return s;
}

// Hops are added at the back, so the front is the service where the record began.
std::string Error::Origin() const {
  if (!Chain || Chain->empty()) return "";
  return Chain->front();
}

Result<std::string> Error::MarshalJSON() const {
  try {
    // The ordered type keeps the keys in the order they are added here.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["code"] = Code;
    if (!Meta.empty()) {
      nlohmann::ordered_json meta = nlohmann::ordered_json::object();
      for (const auto& [k, v] : Meta) meta[k] = v;
      doc["meta"] = std::move(meta);
    }
    if (!Reason.empty()) doc["reason"] = Reason;
    // An unset chain is written as null and an empty one as [], so reading it back keeps the
    // difference.
    if (Chain) {
      doc["chain"] = *Chain;
    } else {
      doc["chain"] = nullptr;
    }
    doc["trace_id"] = TraceID;
    // Bytes that are not valid UTF-8 become the replacement character; the default handler would
    // throw on them.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return Fail(Errorf("json: {}", ex.what()));
  }
}

// Reads into the existing record without the probe that parse applies, so {} is accepted and
// changes nothing.
Result<void> Error::UnmarshalJSON(std::string_view data) {
  json doc = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Err("invalid JSON for error record"));
  return FillFrom(*this, doc);
}

// A failed encoding gives an empty string, so callers that need the cause use MarshalJSON.
std::string Error::Marshal() const {
  auto r = MarshalJSON();
  return r.has_value() ? *r : std::string();
}

Err Error::ToErr() const { return Err(Message()).WithPayload(*this); }

std::string NewTraceID() { return uuid::New().String(); }

void Instance::SetDefaultLog(loggers lg) {
  std::unique_lock lock(mu_);
  defaultLog_ = std::move(lg);
}

void Instance::SetExactLog(std::string code, loggers lg) {
  std::unique_lock lock(mu_);
  // A second registration for the same code replaces the first.
  exactLog_[std::move(code)] = std::move(lg);
}

void Instance::AddWildcardLog(std::string prefix, loggers lg) {
  std::unique_lock lock(mu_);
  // Entries add up, even for an equal prefix; resolve then uses the earliest of them.
  wildcardLog_.push_back({std::move(prefix), std::move(lg)});
}

void Instance::appendHop(Error& e) const {
  if (!e.Chain) e.Chain.emplace();
  // Handling a record twice in one service adds a single hop, but a later return is kept: chain a,
  // b in service a becomes a, b, a.
  if (e.Chain->empty() || e.Chain->back() != service_) e.Chain->push_back(service_);
}

// Fills what is missing and keeps an existing code and trace ID, so the ID stays the same from
// service to service.
void Instance::adopt(Error& e) const {
  if (e.Code.empty()) e.Code = std::string(CodeInternal);
  appendHop(e);
  if (e.TraceID.empty()) e.TraceID = NewTraceID();
}

// An exact code wins, then the longest matching prefix, then the default. For DB_CONN_LOST, prefix
// DB_CONN (7) beats DB_ (3). The result is a copy, made while the lock is held, as the tables may
// change afterwards.
loggers Instance::resolve(const std::string& code) const {
  std::shared_lock lock(mu_);
  if (auto it = exactLog_.find(code); it != exactLog_.end()) return it->second;
  const loggers* best = &defaultLog_;
  // Starts below zero so that an empty prefix, of length 0, still beats the default.
  long best_len = -1;
  for (const wildcardLogger& w : wildcardLog_) {
    if (code.starts_with(w.prefix) && static_cast<long>(w.prefix.size()) > best_len) {
      best = &w.lg;
      best_len = static_cast<long>(w.prefix.size());
    }
  }
  return *best;
}

void Instance::logEvent(const std::shared_ptr<Error>& e, bool origin) const {
  loggers lg = resolve(e->Code);
  // The callbacks run without the lock so they may register callbacks too.
  if (lg.err) lg.err({std::any(e)});
  // The stack is taken just for records created here; for one that arrived, it would show where it
  // was received and not where it began.
  if (origin && lg.stack) lg.stack({std::any(CallStack())});
}

std::shared_ptr<Error> Instance::FromError(const std::optional<Err>& err) {
  if (!err) return nullptr;
  if (Error* found = As<Error>(*err)) {
    // Changes the record inside the error itself, so others who reach that record see the added
    // hop and trace ID.
    adopt(*found);
    // Share ownership with the error value so the record stays where it is.
    std::shared_ptr<Error> rec(std::make_shared<Err>(*err), found);
    logEvent(rec, false);
    return rec;
  }
  // No record is attached, but the message may itself be a record in JSON form, which
  // FromErrorString checks.
  return FromErrorString(err->Message());
}

std::shared_ptr<Error> Instance::FromErrorString(std::string_view text) {
  if (std::optional<Error> parsed = parse(text)) {
    auto rec = std::make_shared<Error>(std::move(*parsed));
    adopt(*rec);
    logEvent(rec, false);
    return rec;
  }
  auto rec = std::make_shared<Error>();
  rec->Code = std::string(CodeInternal);
  // The text is kept as it came, untrimmed; empty text gives a record with an empty reason.
  rec->Reason = std::string(text);
  rec->Chain = std::vector<std::string>{service_};
  rec->TraceID = NewTraceID();
  // This service is the origin, so the stack callback runs as well.
  logEvent(rec, true);
  return rec;
}

}  // namespace corelib::errors
