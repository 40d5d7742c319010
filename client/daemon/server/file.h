// The file steps of uploads and downloads through the manager's file
// streams: opening what a caller names with the caller's rights, the MD5,
// and the frames sent and received. Internal to the core; Server's
// UploadFile and DownloadFile (server.h) are built from these.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/daemon/server/caller_rights.h"
#include "corelib/base/err.h"
#include "corelib/base/fd.h"
#include "corelib/rpc/stub.h"
#include "proto/manager/client/message.pb.h"

namespace client::daemon::server {

// Content bytes per chunk frame.
inline constexpr size_t fileChunkSize = 65536;

// Writes all n bytes, over short writes and EINTR; the error is the bare
// errno reason.
corelib::Result<void> writeAll(int fd, const char* p, size_t n);

// The last element of a slash-separated path: trailing slashes dropped,
// "/" for a path of slashes only, "." for the empty path.
std::string baseName(std::string_view path);

// MD5 of the whole content of fd as 32 lower-case hexadecimal digits; the
// read starts at offset 0 and the offset is 0 again afterwards. Stops with
// the caller's cancellation: a file may be of any size (a sparse one costs
// no disk).
corelib::Result<std::string> fileMd5(int fd, const std::string& path, std::stop_token stop);

// Opens a file to upload for reading, with the caller's rights (nullptr:
// the daemon's own). Regular files only, checked on the open descriptor;
// ordinary symbolic links are followed as the kernel's own rules allow
// (nosymfollow mounts, fs.protected_symlinks), magic links of /proc are not;
// the open neither blocks (a FIFO) nor takes a terminal as the daemon's own.
corelib::Result<corelib::Fd> openUploadFile(const std::string& path, const Caller* caller);

// Where a download goes: savePath joined with the base name of fileName when
// savePath ends with "/" or is a folder (tested with the caller's rights,
// links followed as for uploads), else savePath. A base name that would
// leave the folder or name no file ("", ".", "..", "/", or one with a NUL)
// is refused.
corelib::Result<std::string> resolveSavePath(const std::string& savePath, const std::string& fileName,
                                             const Caller& caller);

// Creates the download target exclusively with the caller's rights; the
// folders on its way are looked up as for uploads (no magic link), and a
// link as the target itself is refused as one that exists.
corelib::Result<corelib::Fd> createDownloadTarget(const std::string& path, const Caller& caller);

// Sends the metadata frame and then the content of fd from its current
// offset in chunks of fileChunkSize (none for an empty file). Stops with
// the caller's cancellation. A write the manager has refused (the stream
// is closed) ends the sending without error: Finish tells the manager's
// answer.
corelib::Result<void> sendFileFrames(corelib::rpc::ClientWriter<::manager::v25::client::File>& writer, int fd,
                                     const std::string& path, const std::string& fileName, const std::string& md5,
                                     std::stop_token stop);

// Receives the frames of a download into a new file at (savePath, the
// manager's file name) and gives it to the caller; the result is its path.
// `first` is the frame read while opening; absent means the stream has
// ended already (Finish was called). `cancel` ends the call when this
// stops before the stream's end. On failure a file this created is
// removed, except when only the digest differs: then the file stays and
// the error names it.
corelib::Result<std::string> receiveFileFrames(corelib::rpc::ClientReader<::manager::v25::client::File>& reader,
                                               std::optional<::manager::v25::client::File> first,
                                               const std::function<void()>& cancel, const std::string& savePath,
                                               const Caller& caller);

}  // namespace client::daemon::server
