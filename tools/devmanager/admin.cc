/*
 * Runs a line-based control socket for a Manager: each line received is one command, and each
 * answer is one line of JSON with "ok" and either result fields or "error". Start binds a Unix
 * socket and launches a thread in Serve, which gathers bytes into lines and hands them to
 * AdminCommand. That calls Run, which splits the line into words, checks their number and calls
 * the Manager, going through ParseAnswer for scripted replies and Order for messages to an open
 * stream. One thread serves every client, so a slow command holds up the others. Stop wakes that
 * thread through a pipe and joins it before closing the descriptors.
 */
#include "tools/devmanager/admin.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tools::devmanager {
namespace {

using nlohmann::json;

const std::map<std::string, grpc::StatusCode>& CodeNames() {
  static const std::map<std::string, grpc::StatusCode> names = {
      {"OK", grpc::StatusCode::OK},
      {"CANCELLED", grpc::StatusCode::CANCELLED},
      {"UNKNOWN", grpc::StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
      {"ABORTED", grpc::StatusCode::ABORTED},
      {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
      {"INTERNAL", grpc::StatusCode::INTERNAL},
      {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
      {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
  };
  return names;
}

using corelib::Errorf;
using corelib::Fail;
using corelib::Result;

// Names are tried first, then a whole decimal number from 0 to 16, so "UNAVAILABLE" and "14" give
// the same code. Comparing end with the end of the string is what refuses "14x".
Result<grpc::StatusCode> ParseCode(const std::string& s) {
  if (auto it = CodeNames().find(s); it != CodeNames().end()) return it->second;
  int n = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc() && end == s.data() + s.size() && n >= 0 && n <= 16) return static_cast<grpc::StatusCode>(n);
  return Fail(Errorf("unknown status code {:?}", s));
}

// The whole string must be one decimal number that fits in 64 bits. A minus sign is accepted, so
// callers that need a positive value have to check for it themselves.
Result<int64_t> ParseInt(const std::string& s) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  return Fail(Errorf("not a number: {:?}", s));
}

// Joins the words from index `from` with single spaces, so runs of spaces in the typed text are
// lost; Tail is for text where they matter. An index at or past the end gives an empty string,
// which is how optional trailing messages work.
std::string Rest(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) out += (i == from ? "" : " ") + w[i];
  return out;
}

// The rest of the line after `n` words, as typed (JSON keeps its spaces).
std::string Tail(const std::string& line, size_t n) {
  // Each round skips spaces and then one word, leaving pos on the space after it. For `order 7
  // config  {"a": 1}` and n = 3, pos stops at 5, 7 and 14, and the text starts at 16. A line that
  // ends with the nth word gives an empty string.
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return "";
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return "";
  }
  const size_t start = line.find_first_not_of(' ', pos);
  return start == std::string::npos ? "" : line.substr(start);
}

std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  // Keeps field names as written in the .proto file instead of lowerCamelCase. The JSON parser
  // behind FromJson accepts both forms, so printed requests can be fed back in.
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out.empty() ? "{}" : out;
}

// Builds a message of a type known only at run time. The prototype belongs to the factory, while
// the copy from New belongs to the shared_ptr. Parsing uses the default options, so a field name
// the type lacks is an error rather than being ignored.
Result<std::shared_ptr<google::protobuf::Message>> FromJson(const google::protobuf::Descriptor* d,
                                                            const std::string& text) {
  const google::protobuf::Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  std::shared_ptr<google::protobuf::Message> m(proto->New());
  if (!google::protobuf::util::JsonStringToMessage(text, m.get()).ok()) {
    return Fail(Errorf("not a {} in JSON: {}", d->full_name(), text));
  }
  return m;
}

// Looks the method up among the descriptors linked into the program, so a misspelt name fails when
// the command is given. The returned descriptor belongs to the pool and must not be freed.
Result<const google::protobuf::MethodDescriptor*> Method(const std::string& name) {
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("manager.v25.client.KelmClient");
  const auto* m = svc ? svc->FindMethodByName(name) : nullptr;
  if (m == nullptr) return Fail(Errorf("no method {:?}", name));
  return m;
}

json StreamJson(const StreamInfo& s) {
  return {{"id", s.id},           {"account_id", s.account_id},       {"network_id", s.network_id},
          {"service_node_id", s.service_node_id}, {"wg_public_key", s.wg_public_key},
          {"ssh_public_key", s.ssh_public_key},   {"open", s.open},   {"first_sent", s.first_sent}};
}

// The answer of a command; its fields beside "ok".
using Reply = Result<json>;

// Turns the Manager's yes or no about a stream into a reply. Success is an empty object, not null,
// ready for AdminCommand to add "ok".
Reply Done(bool found) {
  if (!found) return Fail(corelib::Err("no such open stream"));
  return json::object();
}

// Reads `script METHOD KIND ...`. Run has already made sure of three words, so w[1] and w[2]
// exist; anything beyond them must pass `need` before it is indexed.
Result<Answer> ParseAnswer(const std::vector<std::string>& w, const std::string& line) {
  auto md = Method(w[1]);
  if (!md.has_value()) return Fail(md.error());
  const std::string& kind = w[2];
  // n counts all words, including the three before the arguments, hence n - 3 in the message:
  // "error" asks for 5 words and reports 2 arguments.
  const auto need = [&](size_t n) -> Result<void> {
    if (w.size() < n) return Fail(Errorf("script ... {} needs {} arguments", kind, n - 3));
    return corelib::Ok();
  };
  if (kind == "error" || kind == "status") {
    if (auto r = need(kind == "error" ? 5 : 4); !r.has_value()) return Fail(r.error());
    auto code = ParseCode(w[3]);
    if (!code.has_value()) return Fail(code.error());
    return kind == "error" ? Answer::Error(*code, w[4], Rest(w, 5)) : Answer::Status(*code, Rest(w, 4));
  }
  if (kind == "stall") return Answer::Stall();
  if (kind == "disconnect") {
    if (auto r = need(4); !r.has_value()) return Fail(r.error());
    auto mc = ParseInt(w[3]);
    if (!mc.has_value()) return Fail(mc.error());
    return Answer::Disconnect(*mc);
  }
  if (kind == "reply") {
    // Taken from the raw line because rejoining words would collapse repeated spaces inside JSON
    // strings.
    const std::string text = Tail(line, 3);
    if (!(*md)->server_streaming()) {
      auto msg = FromJson((*md)->output_type(), text);
      if (!msg.has_value()) return Fail(msg.error());
      return Answer::Reply(*msg);
    }
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an array
    // and so ends in the same error as a wrong type.
    const json arr = json::parse(text, nullptr, false);
    if (!arr.is_array()) return Fail(corelib::Err("a stream's reply is a JSON array of messages"));
    Answer a;
    // Each element is turned back into text so that FromJson can check it against the method's
    // output type. One bad element rejects the whole script, and an empty array gives an answer
    // with no messages.
    for (const auto& e : arr) {
      auto msg = FromJson((*md)->output_type(), e.dump());
      if (!msg.has_value()) return Fail(msg.error());
      a.messages.push_back(*msg);
    }
    return a;
  }
  return Fail(Errorf("unknown answer kind {:?}", kind));
}

Reply Order(Manager& m, int id, const std::vector<std::string>& w, const std::string& line) {
  const std::string& kind = w[2];
  // Handled before the check for a fourth word because the JSON is optional here: without it the
  // callback leaves the configuration as it was given.
  if (kind == "config") {
    const std::string text = Tail(line, 3);
    std::shared_ptr<google::protobuf::Message> patch;
    if (!text.empty()) {
      auto p = FromJson(pb::Connection::Stream::OnlineConfig::descriptor(), text);
      if (!p.has_value()) return Fail(p.error());
      patch = *p;
    }
    return Done(m.SendNewConfig(id, [&](pb::Connection::Stream::OnlineConfig& c) {
      // MergeFrom overwrites only the singular fields set in the patch and appends to repeated
      // ones, so a patch cannot shorten a list.
      if (patch) c.MergeFrom(*patch);
    }));
  }
  if (w.size() < 4) return Fail(Errorf("order {} needs a value", kind));
  if (kind == "node") return Done(m.SendNodeChange(id, w[3]));
  auto n = ParseInt(w[3]);
  if (!n.has_value()) return Fail(n.error());
  if (kind == "disconnect") return Done(m.SendDisconnect(id, *n));
  if (kind == "stats") return Done(m.SendStats(id, *n));
  return Fail(Errorf("unknown order {:?}", kind));
}

Reply Run(Manager& m, const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string x; in >> x;) w.push_back(x);
  if (w.empty()) return Fail(corelib::Err("empty command"));
  const std::string& cmd = w[0];
  json out = json::object();
  // The minimum counts include the command word, so "end" with 4 reports 3 arguments. A command
  // not in the table gets 0 from operator[] and passes; a new command that indexes w beyond w[0]
  // needs an entry here or its own size check.
  if (const size_t need = std::map<std::string, size_t>{
                              {"script", 3},  {"wait-stream", 2}, {"order", 3},  {"close", 2},    {"stall", 2},
                              {"end", 4},     {"sign-in", 2},     {"expire", 2}, {"code", 2},     {"totp", 2},
                              {"outage", 2},  {"put-file", 3}}[cmd];
      w.size() < need) {
    return Fail(Errorf("{} needs {} arguments", cmd, need - 1));
  }
  // Commands that name a stream first. The number is taken out of the parse
  // result at once rather than kept in a reassigned Result, whose copy the
  // optimiser could not follow.
  int sid = 0;
  if (cmd == "order" || cmd == "close" || cmd == "stall" || cmd == "end") {
    const Result<int64_t> id = ParseInt(w[1]);
    if (!id.has_value()) return Fail(id.error());
    sid = static_cast<int>(*id);
  }

  if (cmd == "ping") return out;
  if (cmd == "requests") {
    json list = json::array();
    for (const auto& r : m.Requests(w.size() > 1 ? w[1] : "")) {
      list.push_back({{"method", r.method},
                      {"authorization", r.authorization},
                      {"has_authorization", r.has_authorization},
                      {"request", json::parse(ToJson(*r.message), nullptr, false)}});
    }
    out["requests"] = list;
    return out;
  }
  if (cmd == "clear-requests") {
    m.ClearRequests();
    return out;
  }
  if (cmd == "clear-scripts") {
    m.ClearScripts();
    return out;
  }
  if (cmd == "script") {
    auto a = ParseAnswer(w, line);
    if (!a.has_value()) return Fail(a.error());
    m.Script(w[1], std::move(*a));
    return out;
  }
  if (cmd == "streams") {
    json list = json::array();
    for (const auto& s : m.Streams()) list.push_back(StreamJson(s));
    out["streams"] = list;
    return out;
  }
  if (cmd == "wait-stream") {
    auto ms = ParseInt(w[1]);
    auto after = w.size() > 2 ? ParseInt(w[2]) : Result<int64_t>(0);
    // Both numbers are checked together, and a bad one is answered with the usage text. Without
    // AFTER_ID the value passed is 0.
    if (!ms.has_value() || !after.has_value()) return Fail(corelib::Err("wait-stream TIMEOUT_MS [AFTER_ID]"));
    auto s = m.WaitStream(std::chrono::milliseconds(*ms), static_cast<int>(*after));
    if (!s) return Fail(corelib::Err("no stream came"));
    out["stream"] = StreamJson(*s);
    return out;
  }
  if (cmd == "order") return Order(m, sid, w, line);
  if (cmd == "close") return Done(m.CloseStream(sid));
  if (cmd == "stall") return Done(m.StallStream(sid));
  if (cmd == "end") {
    auto code = ParseCode(w[2]);
    if (!code.has_value()) return Fail(code.error());
    // For `end 3 UNAVAILABLE x going away` this passes "x" and then "going away"; the last part
    // may be empty.
    return Done(m.EndStream(sid, *code, w[3], Rest(w, 4)));
  }
  if (cmd == "sign-in") {
    auto t = m.SignIn(w[1]);
    if (!t.has_value()) return Fail(t.error());
    out["access_token"] = t->access_token;
    out["refresh_token"] = t->refresh_token;
    return out;
  }
  if (cmd == "expire") {
    m.ExpireAccessToken(w[1]);
    return out;
  }
  if (cmd == "expire-all") {
    m.ExpireAllAccessTokens();
    return out;
  }
  if (cmd == "code" || cmd == "totp") {
    out["code"] = cmd == "code" ? m.LastCode(w[1]) : m.CurrentTotp(w[1]);
    return out;
  }
  if (cmd == "stop-serving") {
    m.Stop();
    return out;
  }
  if (cmd == "start-serving" || cmd == "outage") {
    if (cmd == "outage") {
      // Parsed before stopping, so a bad duration leaves the Manager serving. The sleep runs on
      // the calling thread, and under Serve no other admin command is answered until it ends.
      auto ms = ParseInt(w[1]);
      if (!ms.has_value()) return Fail(ms.error());
      m.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    }
    auto r = m.Restart();
    if (!r.has_value()) return Fail(r.error());
    return out;
  }
  if (cmd == "put-file") {
    // The path is opened by this process, so a relative one is resolved against its working
    // directory, and it cannot contain spaces because the line was split into words.
    std::ifstream f(w[2], std::ios::binary);
    if (!f) return Fail(Errorf("cannot read {}", w[2]));
    std::stringstream ss;
    ss << f.rdbuf();
    out["id"] = m.PutFile(w[1], ss.str());
    return out;
  }
  return Fail(Errorf("unknown command {:?}", cmd));
}

}  // namespace

std::string AdminCommand(Manager& m, const std::string& line) {
  Reply r = Run(m, line);
  if (!r.has_value()) return json{{"ok", false}, {"error", r.error().Message()}}.dump();
  (*r)["ok"] = true;
  // Without an indent argument, dump writes no line breaks, which the one-line-per-answer protocol
  // relies on.
  return r->dump();
}

corelib::Result<void> AdminServer::Start(const std::string& path) {
  sockaddr_un addr{};
  // Using >= keeps one byte for the terminating zero, which the zero-initialised addr supplies
  // after the memcpy.
  if (path.size() >= sizeof addr.sun_path) return corelib::Fail(corelib::Errorf("socket path too long: {}", path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) return corelib::Fail(corelib::Errorf("admin socket: {}", strerror(errno)));
  // bind fails if the path already exists, as it does when an earlier run left its socket behind.
  unlink(path.c_str());
  // Makes the socket file mode 0600 from the moment it exists, leaving no gap before a chmod. The
  // umask belongs to the whole process, so it is restored right after bind.
  const mode_t old = umask(0177);
  const int rc = bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(listen_fd_.get(), 8) != 0) {
    // Saved first because closing the descriptor may change errno. The reset also makes a later
    // Stop return at once.
    const int e = errno;
    listen_fd_.reset();
    return corelib::Fail(corelib::Errorf("admin socket {}: {}", path, strerror(e)));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return corelib::Fail(corelib::Errorf("pipe: {}", strerror(errno)));
  wakeRead_.reset(wake[0]);
  wakeWrite_.reset(wake[1]);
  path_ = path;
  // Started last, since Serve reads wakeRead_ without a lock. Serve takes no stop token, so the
  // jthread's own stop request would not wake it; the pipe does.
  thread_ = std::jthread([this] { Serve(listen_fd_.get()); });
  return corelib::Ok();
}

void AdminServer::Stop() {
  // An empty listen_fd_ means not started or already stopped, which makes repeated calls harmless.
  if (!listen_fd_) return;
  (void)!write(wakeWrite_.get(), "x", 1);
  // Joining comes before the resets so that Serve never polls a closed or reused descriptor. It
  // waits for a running command to finish, and must not be reached from the serving thread, which
  // would be joining itself.
  if (thread_.joinable()) thread_.join();
  listen_fd_.reset();
  wakeRead_.reset();
  wakeWrite_.reset();
  unlink(path_.c_str());
}

void AdminServer::Serve(int lfd) {
  struct Client {
    corelib::Fd fd;
    std::string pending;  // bytes not yet ending in a newline
  };
  std::map<int, Client> clients;
  while (true) {
    // Rebuilt on every round: slot 0 is the wake pipe, slot 1 the listener, and clients start at
    // 2. A client accepted below is therefore first polled in the next round.
    std::vector<pollfd> fds = {{wakeRead_.get(), POLLIN, 0}, {lfd, POLLIN, 0}};
    for (const auto& [fd, client] : clients) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients[c].fd.reset(c);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors also set revents, and the read that follows then returns 0 or -1,
      // which drops the client.
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd].pending;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may hold several commands or part of one. After "pi" nothing runs; after
      // "ng\nstre" the command "ping" runs and "stre" waits for more bytes.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string cmd = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
        const std::string answer = AdminCommand(m_, cmd) + "\n";
        size_t off = 0;
        while (off < answer.size()) {
          // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
          // process. send may take only part of the answer, hence the offset.
          const ssize_t w = send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
    }
  }
}

}  // namespace tools::devmanager
