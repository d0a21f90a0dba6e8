// The SFTP transfer commands: one file up or down with progress events, and
// whole folders. A file transfer and a folder download hold their
// connection for the whole transfer (only `sftp_cancel` reaches it
// meanwhile); a folder upload walks on a pooled channel and keeps several
// files on their way at once, each on a pooled channel of its own.
#include <variant>

#include "lib/bridge.h"
#include "sftp/connection_call.h"
#include "sftp/folder_transfers.h"
#include "sftp/transfers.h"

namespace pelko_lib::sftp {
namespace {

using lib::BodyRegistration;
using lib::Call;

Json null_answer(std::monostate) { return Json(); }
// {count, skipped: [{path, reason}]}: the files transferred, and the
// entries left out, by their paths below the folder.
Json folder_answer(FolderResult result) {
  Json skipped = Json::array();
  for (auto& item : result.skipped) skipped.push_back(Json{{"path", item.path}, {"reason", item.reason}});
  return Json{{"count", result.count}, {"skipped", std::move(skipped)}};
}

const BodyRegistration upload{"sftp_upload", [](const Call& c) -> Result<Json> {
  const std::string& remote = c.args.text("remote");
  TransferProgress progress(c.app, c.args.u32("id"), remote, "up", 0);
  return on_connection(
      c,
      [&](SftpWork& w) {
        return upload_file(w, c.args.text("local"), remote, true, TransferRun{c.args.u64("token"), &progress});
      },
      null_answer);
}};

const BodyRegistration download{"sftp_download", [](const Call& c) -> Result<Json> {
  const std::string& remote = c.args.text("remote");
  TransferProgress progress(c.app, c.args.u32("id"), remote, "down", 0);
  return on_connection(
      c,
      [&](SftpWork& w) {
        return download_file(w, remote, c.args.text("local"), std::nullopt,
                             TransferRun{c.args.u64("token"), &progress});
      },
      null_answer);
}};

const BodyRegistration upload_dir{"sftp_upload_dir", [](const Call& c) -> Result<Json> {
  return on_connection(
      c, [&](SftpWork& w) { return upload_folder(w, c.args.text("local"), c.args.text("remote"), c.args.u64("token")); },
      folder_answer, Hold::PerCall);
}};

const BodyRegistration download_dir{"sftp_download_dir", [](const Call& c) -> Result<Json> {
  return on_connection(
      c,
      [&](SftpWork& w) { return download_folder(w, c.args.text("remote"), c.args.text("local"), c.args.u64("token")); },
      folder_answer);
}};

}  // namespace
}  // namespace pelko_lib::sftp
