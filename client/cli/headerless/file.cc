// "file": the daemon uploads a local file to the manager or downloads a
// stored one; kelmarc only names the file, as an absolute path.
#include <fmt/format.h>

#include "client/cli/headerless/feedback.h"
#include "client/cli/headerless/root.h"
#include "client/cli/headerless/shown.h"
#include "corelib/base/quote.h"
#include "utils/filename.h"

namespace client::cli::headerless {

using corelib::Errorf;
using corelib::Fail;
using corelib::Quote;

namespace {

// The run lambda keeps h by reference and is called long after this function has returned, so h
// must outlive the command tree.
void newFileUploadCmd(Headerless& h, Command& file) {
  Command& cmd = file.AddCommand("upload", "Upload a local file");
  cmd.longText = "Upload a local file to the manager and print the stored file id.";
  cmd.StringFlag("file", 'f', "", "Path to the local file to upload, e.g., /path/to/file.txt").required = true;
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    // Only the last path component is tested, not the directories before it, and a name that fails
    // is refused before the daemon is called.
    const std::string& path = inv.flags.String("file");
    // Whether it exists and is a regular file is the daemon's read to find out.
    if (!::utils::IsSafeFilename(pathBase(path))) {
      return Fail(Errorf("file {} has an unsupported file name", Quote(path)));
    }
    auto id = h.handler().UploadFile(path);
    if (!id.has_value()) return Fail(id.error());
    inv.out << fmt::format("Uploaded. File id: {}\n", shown(*id));
    return {};
  };
}

void newFileDownloadCmd(Headerless& h, Command& file) {
  Command& cmd = file.AddCommand("download", "Download a file");
  cmd.longText =
      "Download a file by id to local disk, verifying its md5 checksum. When\n"
      "--out is omitted, the file is written to the current directory using its\n"
      "original name.";
  cmd.StringFlag("file-id", 0, "", "Id of the file to download").required = true;
  // Not marked required: when it is left out, the empty string is passed on to DownloadFile as it
  // is.
  cmd.StringFlag("module-id", 0, "", "Id of the module record the file belongs to");
  cmd.StringFlag("module", 0, "feedback", "Owning module of the file");
  cmd.StringFlag("out", 'o', "", "Output path; defaults to the original file name in the current directory");
  cmd.BoolFlag("compressed", 0,
               "Fetch the compressed thumbnail instead of the original. Best-effort: if no thumbnail exists, the "
               "original is returned");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    const std::string& module = inv.flags.String("module");
    // Turns the word into the value DownloadFile takes. Without --module the word is "feedback"; a
    // word that is not a key of fileModules ends the command here, before any request.
    auto it = fileModules.find(module);
    if (it == fileModules.end()) return Fail(Errorf("unsupported module {}", Quote(module)));
    // An empty --out is not resolved here but handed on, so the final name is only known from the
    // reply.
    auto path = h.handler().DownloadFile(it->second, inv.flags.String("module-id"), inv.flags.String("file-id"),
                                         inv.flags.String("out"), inv.flags.Bool("compressed"));
    if (!path.has_value()) return Fail(path.error());
    // Prints the path the call returned rather than the flag, which may have been empty.
    inv.out << fmt::format("Downloaded to: {}\n", shown(*path));
    return {};
  };
}

}  // namespace

// Both helpers add to the same parent, so the two commands appear as children of "file".
void addFileCmd(Headerless& h, Command& file) {
  newFileUploadCmd(h, file);
  newFileDownloadCmd(h, file);
}

}  // namespace client::cli::headerless
