/*
 * Lists, reads and configures WireGuard devices through the kernel and through per-device sockets.
 * New opens the kernel handle, which stays null when it is switched off or the kernel lacks
 * WireGuard, and each operation checks for that. A single device is looked up in the kernel first,
 * and its socket is tried only if the kernel does not know it as a WireGuard device.
 */
#include "utils/wgctrl/client.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "corelib/base/quote.h"
#include "utils/wgctrl/genl.h"

namespace utils::wgctrl {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;

// Carries ErrDeviceNotFound as its cause, so callers can match on that and not on the text.
Err NotFound(const std::string& name) {
  return Err(fmt::format("wireguard device {}: {}", corelib::Quote(name), ErrDeviceNotFound.Message()),
             {ErrDeviceNotFound});
}

// No such link, or a link of another kind (a userspace device's TUN link).
bool NotKernelDevice(const Err& err) { return corelib::IsErrno(err, ENODEV) || corelib::IsErrno(err, EOPNOTSUPP); }

bool IsSocket(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(ClientOptions opts) {
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  if (c->opts_.kernel) {
    auto k = genl::Kernel::Open();
    if (!k.has_value()) return Fail(k.error());
    c->kernel_ = std::move(*k);
  }
  return c;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}
// Defined here because deleting kernel_ needs the complete Kernel type, which the header only
// declares.
Client::~Client() = default;

Result<void> Client::Close() {
  kernel_.reset();
  return corelib::Ok();
}

// Any error other than those skipped below drops the devices gathered so far and fails the whole
// listing.
Result<std::vector<Device>> Client::Devices() {
  std::vector<Device> out;
  if (kernel_ != nullptr) {
    auto names = kernel_->Names();
    if (!names.has_value()) return Fail(names.error());
    for (const auto& n : *names) {
      auto d = kernel_->Get(n);
      // A device that went away between the listing and the read is skipped.
      if (!d.has_value() && corelib::IsErrno(d.error(), ENODEV)) continue;
      if (!d.has_value()) return Fail(d.error());
      out.push_back(std::move(*d));
    }
  }
  auto names = uapi::List(opts_.socket_dir);
  if (!names.has_value()) return Fail(names.error());
  for (const auto& n : *names) {
    auto d = uapi::Get(uapi::SocketPath(opts_.socket_dir, n), n);
    // A stale socket file of a process that ended is no device.
    if (!d.has_value() && (corelib::IsErrno(d.error(), ECONNREFUSED) || corelib::IsErrno(d.error(), ENOENT))) {
      continue;
    }
    if (!d.has_value()) return Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<Device> Client::GetDevice(const std::string& name) {
  if (kernel_ != nullptr) {
    auto d = kernel_->Get(name);
    // Another kernel error, such as a missing permission, is returned as it is; going on to the
    // socket would turn it into "not found".
    if (d.has_value() || !NotKernelDevice(d.error())) return d;
  }
  std::string path = uapi::SocketPath(opts_.socket_dir, name);
  if (!IsSocket(path)) return Fail(NotFound(name));
  return uapi::Get(path, name);
}

Result<void> Client::ConfigureDevice(const std::string& name, const Config& cfg) {
  if (kernel_ != nullptr) {
    auto r = kernel_->Set(name, cfg);
    if (r.has_value() || !NotKernelDevice(r.error())) return r;
  }
  std::string path = uapi::SocketPath(opts_.socket_dir, name);
  if (!IsSocket(path)) return Fail(NotFound(name));
  return uapi::Set(path, cfg);
}

}  // namespace utils::wgctrl
