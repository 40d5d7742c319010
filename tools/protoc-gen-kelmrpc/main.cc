// protoc-gen-kelmrpc: both sides of the services of a schema on
// corelib::rpc. For NAME.proto with services it writes NAME.rpc.pb.h and
// NAME.rpc.pb.cc beside protoc's NAME.pb.h. Each service S of package a.b.c
// becomes
//  - a::b::c::stub::S, the client: its Stub has gRPC C++'s call shapes, so
//    that a file can include both this and gRPC C++'s NAME.grpc.pb.h;
//  - a::b::c::service::S, the server's side: the table of its methods
//    (name, path, kind), a Base whose every handler answers UNIMPLEMENTED
//    until a server overrides it, and ForEachMethod, which hands a server
//    each handler with its request and response types to bind to its path.
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::compiler::CodeGenerator;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::compiler::StripProto;

std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(from, i);
    out.append(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    out.append(to);
    i = j + from.size();
  }
}

// "a.b.C.D" -> "::a::b::C::D": a nested message is reachable under its
// outer class through the alias protoc's C++ writes for it.
std::string CppType(const Descriptor* d) { return "::" + Replace(d->full_name(), ".", "::"); }

// The namespace of the package's `part` ("stub", "service").
std::string Namespace(const FileDescriptor* file, std::string_view part) {
  const std::string pkg = Replace(file->package(), ".", "::");
  return pkg.empty() ? std::string(part) : pkg + "::" + std::string(part);
}

enum class Shape { kUnary, kServerStream, kClientStream, kBidi };

Shape ShapeOf(const MethodDescriptor* m) {
  if (m->client_streaming()) return m->server_streaming() ? Shape::kBidi : Shape::kClientStream;
  return m->server_streaming() ? Shape::kServerStream : Shape::kUnary;
}

std::string_view KindName(Shape shape) {
  switch (shape) {
    case Shape::kUnary: return "kUnary";
    case Shape::kServerStream: return "kServerStream";
    case Shape::kClientStream: return "kClientStream";
    case Shape::kBidi: return "kBidiStream";
  }
  return "";
}

constexpr std::string_view kCtx = "::corelib::rpc::ClientContext* context";
constexpr std::string_view kStatus = "::corelib::rpc::Status";

// The server's side of service `s`: its table, its base of handlers that
// answer UNIMPLEMENTED, and the walk that hands a server each handler.
// corelib::rpc's server takes one request a call, so a method that streams
// from the client is in the table with its kind but has no handler: a
// server answers it as a path it does not serve.
std::string ServerSide(const ServiceDescriptor* s) {
  const std::string& c = s->name();
  std::string out;
  out += "\nclass " + c + " final {\n public:\n";
  out += "  static constexpr std::string_view service_full_name() { return \"" + s->full_name() + "\"; }\n\n";
  out += "  // Its methods in schema order.\n";
  out += "  static constexpr std::array<::corelib::rpc::MethodInfo, " + std::to_string(s->method_count()) +
         "> kMethods = {{\n";
  for (int j = 0; j < s->method_count(); ++j) {
    const MethodDescriptor* m = s->method(j);
    out += "      {\"" + m->name() + "\", \"/" + s->full_name() + "/" + m->name() +
           "\", ::corelib::rpc::CallKind::" + std::string(KindName(ShapeOf(m))) + "},\n";
  }
  out += "  }};\n\n";
  out +=
      "  // A handler of each method a server can serve, each answering\n"
      "  // UNIMPLEMENTED (\"method <name> not implemented\") until the server\n"
      "  // overrides it. `Context` is what the server tells a handler of its call.\n";
  out += "  template <class Context>\n  class Base {\n   public:\n    virtual ~Base() = default;\n";
  for (int j = 0; j < s->method_count(); ++j) {
    const MethodDescriptor* m = s->method(j);
    const std::string req = CppType(m->input_type());
    const std::string resp = CppType(m->output_type());
    const std::string& n = m->name();
    const std::string answer = "      return " + std::string(kStatus) +
                               "(::corelib::rpc::StatusCode::UNIMPLEMENTED, \"method " + n +
                               " not implemented\");\n    }\n";
    switch (ShapeOf(m)) {
      case Shape::kUnary:
        out += "    virtual " + std::string(kStatus) + " " + n + "(const Context& /*context*/, const " + req +
               "* /*request*/, " + resp + "* /*response*/) {\n" + answer;
        break;
      case Shape::kServerStream:
        out += "    virtual " + std::string(kStatus) + " " + n + "(const Context& /*context*/, const " + req +
               "* /*request*/, const ::corelib::rpc::Send<" + resp + ">& /*send*/) {\n" + answer;
        break;
      case Shape::kClientStream:
      case Shape::kBidi:
        out += "    // " + n + ": streams from the client, which corelib::rpc's server does not take; no handler.\n";
        break;
    }
  }
  out += "  };\n\n";
  out +=
      "  // Calls, for each method with a handler, in schema order,\n"
      "  //   visitor.Unary(kMethods[i], &Base<Context>::Name) or\n"
      "  //   visitor.ServerStream(kMethods[i], &Base<Context>::Name),\n"
      "  // from whose handler the visitor takes the request and response types.\n";
  out += "  template <class Context, class Visitor>\n  static void ForEachMethod(Visitor&& visitor) {\n";
  for (int j = 0; j < s->method_count(); ++j) {
    const MethodDescriptor* m = s->method(j);
    const std::string entry = "(kMethods[" + std::to_string(j) + "], &Base<Context>::" + m->name() + ");\n";
    switch (ShapeOf(m)) {
      case Shape::kUnary: out += "    visitor.Unary" + entry; break;
      case Shape::kServerStream: out += "    visitor.ServerStream" + entry; break;
      case Shape::kClientStream:
      case Shape::kBidi: break;
    }
  }
  out += "  }\n};\n";
  return out;
}

std::string Header(const FileDescriptor* file, const std::string& base) {
  std::string out;
  out += "// Generated by protoc-gen-kelmrpc from " + file->name() + ". Do not edit.\n";
  out += "#pragma once\n\n";
  out += "#include <array>\n#include <functional>\n#include <memory>\n#include <string_view>\n\n";
  out += "#include \"" + base + ".pb.h\"\n";
  out +=
      "#include \"corelib/rpc/client.h\"\n#include \"corelib/rpc/service.h\"\n"
      "#include \"corelib/rpc/status.h\"\n#include \"corelib/rpc/stub.h\"\n\n";
  out += "namespace " + Namespace(file, "stub") + " {\n";
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* s = file->service(i);
    out += "\nclass " + s->name() + " final {\n public:\n";
    out += "  static constexpr std::string_view service_full_name() { return \"" + s->full_name() + "\"; }\n\n";
    out += "  class Stub {\n   public:\n";
    out += "    explicit Stub(std::shared_ptr<::corelib::rpc::Channel> channel);\n\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const MethodDescriptor* m = s->method(j);
      const std::string req = CppType(m->input_type());
      const std::string resp = CppType(m->output_type());
      const std::string& n = m->name();
      switch (ShapeOf(m)) {
        case Shape::kUnary:
          out += "    ::corelib::rpc::Status " + n + "(" + std::string(kCtx) + ", const " + req + "& request, " + resp +
                 "* response);\n";
          out += "    void Async" + n + "(" + std::string(kCtx) + ", const " + req + "& request, " + resp +
                 "* response, std::function<void(::corelib::rpc::Status)> done);\n";
          break;
        case Shape::kServerStream:
          out += "    std::unique_ptr<::corelib::rpc::ClientReader<" + resp + ">> " + n + "(" + std::string(kCtx) +
                 ", const " + req + "& request);\n";
          break;
        case Shape::kClientStream:
          out += "    std::unique_ptr<::corelib::rpc::ClientWriter<" + req + ">> " + n + "(" + std::string(kCtx) +
                 ", " + resp + "* response);\n";
          break;
        case Shape::kBidi:
          // corelib::rpc has no reader-writer of both directions: a caller
          // of this method fails to compile rather than getting a stub that
          // cannot work.
          out += "    // " + n + ": bidirectional streaming, which corelib::rpc does not carry; no stub.\n";
          break;
      }
    }
    out += "\n    const std::shared_ptr<::corelib::rpc::Channel>& channel() const { return channel_; }\n\n";
    out += "   private:\n    std::shared_ptr<::corelib::rpc::Channel> channel_;\n  };\n\n";
    out += "  static std::unique_ptr<Stub> NewStub(std::shared_ptr<::corelib::rpc::Channel> channel);\n};\n";
  }
  out += "\n}  // namespace " + Namespace(file, "stub") + "\n";
  out += "\nnamespace " + Namespace(file, "service") + " {\n";
  for (int i = 0; i < file->service_count(); ++i) out += ServerSide(file->service(i));
  out += "\n}  // namespace " + Namespace(file, "service") + "\n";
  return out;
}

std::string Source(const FileDescriptor* file, const std::string& base) {
  std::string out;
  out += "// Generated by protoc-gen-kelmrpc from " + file->name() + ". Do not edit.\n";
  out += "#include \"" + base + ".rpc.pb.h\"\n\n#include <utility>\n\n";
  out += "namespace " + Namespace(file, "stub") + " {\n";
  for (int i = 0; i < file->service_count(); ++i) {
    const ServiceDescriptor* s = file->service(i);
    const std::string& c = s->name();
    out +=
        "\n" + c + "::Stub::Stub(std::shared_ptr<::corelib::rpc::Channel> channel) : channel_(std::move(channel)) {}\n";
    out += "\nstd::unique_ptr<" + c + "::Stub> " + c +
           "::NewStub(std::shared_ptr<::corelib::rpc::Channel> channel) {\n"
           "  return std::make_unique<Stub>(std::move(channel));\n}\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const MethodDescriptor* m = s->method(j);
      const std::string req = CppType(m->input_type());
      const std::string resp = CppType(m->output_type());
      const std::string& n = m->name();
      const std::string path = "\"/" + s->full_name() + "/" + n + "\"";
      switch (ShapeOf(m)) {
        case Shape::kUnary:
          out += "\n::corelib::rpc::Status " + c + "::Stub::" + n + "(" + std::string(kCtx) + ", const " + req +
                 "& request, " + resp + "* response) {\n";
          out += "  return ::corelib::rpc::BlockingUnaryCall<" + req + ", " + resp + ">(*channel_, " + path +
                 ", context, request, response);\n}\n";
          out += "\nvoid " + c + "::Stub::Async" + n + "(" + std::string(kCtx) + ", const " + req + "& request, " +
                 resp + "* response, std::function<void(::corelib::rpc::Status)> done) {\n";
          out += "  ::corelib::rpc::AsyncUnaryCall<" + req + ", " + resp + ">(*channel_, " + path +
                 ", context, request, response, std::move(done));\n}\n";
          break;
        case Shape::kServerStream:
          out += "\nstd::unique_ptr<::corelib::rpc::ClientReader<" + resp + ">> " + c + "::Stub::" + n + "(" +
                 std::string(kCtx) + ", const " + req + "& request) {\n";
          out += "  return ::corelib::rpc::ServerStreamCall<" + req + ", " + resp + ">(*channel_, " + path +
                 ", context, request);\n}\n";
          break;
        case Shape::kClientStream:
          out += "\nstd::unique_ptr<::corelib::rpc::ClientWriter<" + req + ">> " + c + "::Stub::" + n + "(" +
                 std::string(kCtx) + ", " + resp + "* response) {\n";
          out += "  return ::corelib::rpc::ClientStreamCall<" + req + ", " + resp + ">(*channel_, " + path +
                 ", context, response);\n}\n";
          break;
        case Shape::kBidi: break;
      }
    }
  }
  out += "\n}  // namespace " + Namespace(file, "stub") + "\n";
  return out;
}

class Generator final : public CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/, GeneratorContext* context,
                std::string* /*error*/) const override {
    if (file->service_count() == 0) return true;
    const std::string base = StripProto(file->name());
    Write(context, base + ".rpc.pb.h", Header(file, base));
    Write(context, base + ".rpc.pb.cc", Source(file, base));
    return true;
  }
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

 private:
  static void Write(GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(name));
    google::protobuf::io::Printer p(out.get(), '$');
    p.PrintRaw(text);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
