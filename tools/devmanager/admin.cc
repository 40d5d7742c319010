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

struct Bad {
  std::string what;
};

grpc::StatusCode ParseCode(const std::string& s) {
  auto it = CodeNames().find(s);
  if (it != CodeNames().end()) return it->second;
  try {
    size_t used = 0;
    const int n = std::stoi(s, &used);
    if (used == s.size() && n >= 0 && n <= 16) return static_cast<grpc::StatusCode>(n);
  } catch (const std::exception&) {
  }
  throw Bad{fmt::format("unknown status code {:?}", s)};
}

int64_t ParseInt(const std::string& s) {
  try {
    size_t used = 0;
    const long long n = std::stoll(s, &used);
    if (used == s.size()) return n;
  } catch (const std::exception&) {
  }
  throw Bad{fmt::format("not a number: {:?}", s)};
}

std::string Rest(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) out += (i == from ? "" : " ") + w[i];
  return out;
}

// The rest of the line after `n` words, as typed (JSON keeps its spaces).
std::string Tail(const std::string& line, size_t n) {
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
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out.empty() ? "{}" : out;
}

std::shared_ptr<google::protobuf::Message> FromJson(const google::protobuf::Descriptor* d, const std::string& text) {
  const google::protobuf::Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  std::shared_ptr<google::protobuf::Message> m(proto->New());
  if (!google::protobuf::util::JsonStringToMessage(text, m.get()).ok()) {
    throw Bad{fmt::format("not a {} in JSON: {}", d->full_name(), text)};
  }
  return m;
}

const google::protobuf::MethodDescriptor* Method(const std::string& name) {
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("manager.v25.client.KelmClient");
  const auto* m = svc ? svc->FindMethodByName(name) : nullptr;
  if (m == nullptr) throw Bad{fmt::format("no method {:?}", name)};
  return m;
}

json StreamJson(const StreamInfo& s) {
  return {{"id", s.id},           {"account_id", s.account_id},       {"network_id", s.network_id},
          {"service_node_id", s.service_node_id}, {"wg_public_key", s.wg_public_key},
          {"ssh_public_key", s.ssh_public_key},   {"open", s.open},   {"first_sent", s.first_sent}};
}

int StreamId(const std::vector<std::string>& w) {
  if (w.size() < 2) throw Bad{"missing stream id"};
  return static_cast<int>(ParseInt(w[1]));
}

json Run(Manager& m, const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string x; in >> x;) w.push_back(x);
  if (w.empty()) throw Bad{"empty command"};
  const std::string& cmd = w[0];
  json ok = {{"ok", true}};
  const auto need = [&](size_t n) {
    if (w.size() < n) throw Bad{fmt::format("{} needs {} arguments", cmd, n - 1)};
  };
  const auto done = [&](bool b) {
    if (!b) throw Bad{"no such open stream"};
    return ok;
  };

  if (cmd == "ping") return ok;
  if (cmd == "requests") {
    json list = json::array();
    for (const auto& r : m.Requests(w.size() > 1 ? w[1] : "")) {
      list.push_back({{"method", r.method},
                      {"authorization", r.authorization},
                      {"has_authorization", r.has_authorization},
                      {"request", json::parse(ToJson(*r.message), nullptr, false)}});
    }
    ok["requests"] = list;
    return ok;
  }
  if (cmd == "clear-requests") {
    m.ClearRequests();
    return ok;
  }
  if (cmd == "clear-scripts") {
    m.ClearScripts();
    return ok;
  }
  if (cmd == "script") {
    need(3);
    const std::string& method = w[1];
    const auto* md = Method(method);
    const std::string& kind = w[2];
    Answer a;
    if (kind == "error") {
      need(5);
      a = Answer::Error(ParseCode(w[3]), w[4], Rest(w, 5));
    } else if (kind == "status") {
      need(4);
      a = Answer::Status(ParseCode(w[3]), Rest(w, 4));
    } else if (kind == "stall") {
      a = Answer::Stall();
    } else if (kind == "disconnect") {
      need(4);
      a = Answer::Disconnect(ParseInt(w[3]));
    } else if (kind == "reply") {
      const std::string text = Tail(line, 3);
      if (md->server_streaming()) {
        const json arr = json::parse(text, nullptr, false);
        if (!arr.is_array()) throw Bad{"a stream's reply is a JSON array of messages"};
        for (const auto& e : arr) a.messages.push_back(FromJson(md->output_type(), e.dump()));
      } else {
        a = Answer::Reply(FromJson(md->output_type(), text));
      }
    } else {
      throw Bad{fmt::format("unknown answer kind {:?}", kind)};
    }
    m.Script(method, std::move(a));
    return ok;
  }
  if (cmd == "streams") {
    json list = json::array();
    for (const auto& s : m.Streams()) list.push_back(StreamJson(s));
    ok["streams"] = list;
    return ok;
  }
  if (cmd == "wait-stream") {
    need(2);
    auto s = m.WaitStream(std::chrono::milliseconds(ParseInt(w[1])), w.size() > 2 ? static_cast<int>(ParseInt(w[2])) : 0);
    if (!s) throw Bad{"no stream came"};
    ok["stream"] = StreamJson(*s);
    return ok;
  }
  if (cmd == "order") {
    need(3);
    const int id = StreamId(w);
    const std::string& kind = w[2];
    if (kind == "config") {
      const std::string text = Tail(line, 3);
      std::shared_ptr<google::protobuf::Message> patch;
      if (!text.empty()) patch = FromJson(pb::Connection::Stream::OnlineConfig::descriptor(), text);
      return done(m.SendNewConfig(id, [&](pb::Connection::Stream::OnlineConfig& c) {
        if (patch) c.MergeFrom(*patch);
      }));
    }
    need(4);
    if (kind == "disconnect") return done(m.SendDisconnect(id, ParseInt(w[3])));
    if (kind == "node") return done(m.SendNodeChange(id, w[3]));
    if (kind == "stats") return done(m.SendStats(id, ParseInt(w[3])));
    throw Bad{fmt::format("unknown order {:?}", kind)};
  }
  if (cmd == "close") return done(m.CloseStream(StreamId(w)));
  if (cmd == "stall") return done(m.StallStream(StreamId(w)));
  if (cmd == "end") {
    need(4);
    return done(m.EndStream(StreamId(w), ParseCode(w[2]), w[3], Rest(w, 4)));
  }
  if (cmd == "sign-in") {
    need(2);
    auto t = m.SignIn(w[1]);
    if (!t.has_value()) throw Bad{t.error().Message()};
    ok["access_token"] = t->access_token;
    ok["refresh_token"] = t->refresh_token;
    return ok;
  }
  if (cmd == "expire") {
    need(2);
    m.ExpireAccessToken(w[1]);
    return ok;
  }
  if (cmd == "expire-all") {
    m.ExpireAllAccessTokens();
    return ok;
  }
  if (cmd == "code") {
    need(2);
    ok["code"] = m.LastCode(w[1]);
    return ok;
  }
  if (cmd == "totp") {
    need(2);
    ok["code"] = m.CurrentTotp(w[1]);
    return ok;
  }
  if (cmd == "stop-serving") {
    m.Stop();
    return ok;
  }
  if (cmd == "start-serving") {
    auto r = m.Restart();
    if (!r.has_value()) throw Bad{r.error().Message()};
    return ok;
  }
  if (cmd == "outage") {
    need(2);
    const int64_t ms = ParseInt(w[1]);
    m.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    auto r = m.Restart();
    if (!r.has_value()) throw Bad{r.error().Message()};
    return ok;
  }
  if (cmd == "put-file") {
    need(3);
    std::ifstream f(w[2], std::ios::binary);
    if (!f) throw Bad{fmt::format("cannot read {}", w[2])};
    std::stringstream ss;
    ss << f.rdbuf();
    ok["id"] = m.PutFile(w[1], ss.str());
    return ok;
  }
  throw Bad{fmt::format("unknown command {:?}", cmd)};
}

}  // namespace

std::string AdminCommand(Manager& m, const std::string& line) {
  try {
    return Run(m, line).dump();
  } catch (const Bad& b) {
    return json{{"ok", false}, {"error", b.what}}.dump();
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}}.dump();
  }
}

corelib::Result<void> AdminServer::Start(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return corelib::Fail(corelib::Errorf("socket path too long: {}", path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return corelib::Fail(corelib::Errorf("admin socket: {}", strerror(errno)));
  unlink(path.c_str());
  const mode_t old = umask(0177);
  const int rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(listen_fd_, 8) != 0) {
    const int e = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    return corelib::Fail(corelib::Errorf("admin socket {}: {}", path, strerror(e)));
  }
  if (pipe2(wake_, O_CLOEXEC) != 0) return corelib::Fail(corelib::Errorf("pipe: {}", strerror(errno)));
  path_ = path;
  thread_ = std::jthread([this] { Serve(listen_fd_); });
  return corelib::Ok();
}

void AdminServer::Stop() {
  if (listen_fd_ < 0) return;
  (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = -1;
  unlink(path_.c_str());
}

void AdminServer::Serve(int lfd) {
  std::map<int, std::string> clients;  // fd -> bytes not yet ending in a newline
  while (true) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {lfd, POLLIN, 0}};
    for (const auto& [fd, buf] : clients) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients[c] = "";
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string cmd = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
        const std::string answer = AdminCommand(m_, cmd) + "\n";
        size_t off = 0;
        while (off < answer.size()) {
          const ssize_t w = send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
    }
  }
  for (const auto& [fd, buf] : clients) close(fd);
}

}  // namespace tools::devmanager
