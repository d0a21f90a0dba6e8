// The remote editor's read and save. The editor keeps a connection id of
// its own (`sftp_editor_retain`); both commands hold the connection for
// their whole work.
#include "lib/bridge.h"
#include "sftp/connection_call.h"
#include "sftp/editor/remote_editor.h"

namespace pelko_lib::sftp {
namespace {

using lib::BodyRegistration;
using lib::Call;

Json file_answer(const EditorFile& file) { return to_json(file); }

const BodyRegistration read{"sftp_editor_read", [](const Call& c) -> Result<Json> {
  return on_connection(c, [&](SftpWork& w) { return editor_read_remote(w, c.args.text("path")); }, file_answer);
}};

const BodyRegistration save{"sftp_editor_save", [](const Call& c) -> Result<Json> {
  const std::string& contents = c.args.text("contents");
  // A text that may not be saved costs no round trip and touches nothing.
  if (auto ok = editor_text_check(contents); !ok) return std::unexpected(ok.error());
  return on_connection(
      c,
      [&](SftpWork& w) {
        return editor_save(w, c.args.text("path"), contents, c.args.get<Snapshot>("expected"),
                           c.args.boolean("overwrite"));
      },
      file_answer);
}};

}  // namespace
}  // namespace pelko_lib::sftp
