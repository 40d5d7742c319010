// The HTTP pieces of the sign-in flows: form encoding, a small HTTPS client
// verified against the system trust store, and a reader for JSON replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/cli/oauth/oauth.h"
#include "corelib/base/err.h"

namespace client::cli::oauth {

// Form parameters: sorted by key, each key with its values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// application/x-www-form-urlencoded: sorted by key, a blank as "+".
std::string QueryEscape(std::string_view s);
std::string EncodeForm(const Values& v);
// Decodes every pair it can; the first bad one is returned as the error
// (invalid escapes, a semicolon), as a strict form parser reports it.
corelib::Result<void> ParseQuery(std::string_view query, Values& out);
// The first value of `key`, or "".
std::string Get(const Values& v, const std::string& key);

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};
corelib::Result<Url> ParseUrl(std::string_view url);

// The failure kinds of a request, recognised with corelib::Is.
inline const corelib::Err ErrBuildRequest("request cannot be built");
inline const corelib::Err ErrNoAnswer("no answer");
inline const corelib::Err ErrReadBody("body cannot be read");

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One request at a time; each within `timeout` as a whole.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::seconds timeout) : timeout_(timeout) {}
  // A POST of a form body. With a context, its end (deadline or stop) also
  // ends the request.
  corelib::Result<HttpResponse> PostForm(const std::string& url, const Values& form,
                                         const Context* ctx = nullptr) const;

 private:
  std::chrono::seconds timeout_;
};

// The first system CA bundle that exists; TLS peers are verified against it.
std::string SystemCABundle();

// Reads a JSON object into fields; other keys are ignored, null leaves a
// field empty, a member of another type makes the reply unreadable.
struct JsonField {
  const char* key;
  std::variant<std::string*, int64_t*> target;
};
corelib::Result<void> ReadJsonObject(std::string_view body, std::initializer_list<JsonField> fields);

}  // namespace client::cli::oauth
