#include <fmt/format.h>

#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<File::Config> Handler::GetFileConfig() { return call(&stub::CLI::Stub::GetFileConfig, Empty()); }

// Uploads and downloads carry no deadline: their length depends on the file.
Result<std::string> Handler::UploadFile(const std::string& localPath) {
  auto abs = Abs(localPath);
  if (!abs.has_value()) {
    return corelib::Fail(corelib::Wrapf(abs.error(), "failed to resolve path {}", localPath));
  }
  File::UploadReq req;
  req.set_path(*abs);
  auto r = call(&stub::CLI::Stub::UploadFile, req, false);
  if (!r.has_value()) return corelib::Fail(r.error());
  return r->id();
}

Result<std::string> Handler::DownloadFile(File::DownloadReq::Module module, const std::string& moduleID,
                                          const std::string& fileID, const std::string& out, bool compressed) {
  // An empty target is the working directory itself.
  auto abs = Abs(out);
  if (!abs.has_value()) return corelib::Fail(corelib::Wrap(abs.error(), "failed to resolve output path"));
  // A trailing "/" names a folder, whether it exists or not: the daemon
  // decides by it, so cleaning the path must not drop it.
  if (!out.empty() && out.back() == '/' && abs->back() != '/') abs->push_back('/');
  File::DownloadReq req;
  req.set_module(module);
  req.set_module_id(moduleID);
  req.set_file_id(fileID);
  req.set_save_path(*abs);
  req.set_compressed(compressed);
  auto r = call(&stub::CLI::Stub::DownloadFile, req, false);
  if (!r.has_value()) return corelib::Fail(r.error());
  return r->path();
}

}  // namespace client::cli::handler
