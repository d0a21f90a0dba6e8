#pragma once
// Copies of one file between this machine and the server, inside a held
// `SftpWork` (the transfer holds the connection from its first request to
// its last). Neither writes into its target: the bytes go into a temporary
// file beside it, which takes the target's place only once complete, so a
// failed or cancelled transfer leaves the target as it was and removes its
// temporary file.
//
// Throughput: libssh2 keeps every request of one write or read call in
// flight at once, so the copies hand it megabytes per call rather than one
// protocol-sized chunk, as OpenSSH's client keeps many requests going.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sftp/remote_replace.h"
#include "sftp/sftp_connection.h"
#include "shell/app_handle.h"
#include "util/result.h"

namespace pelko_lib::sftp {

inline constexpr std::string_view kTransferCancelledText = "Transfer cancelled";
inline constexpr std::uint64_t kProgressStepBytes = 65536;
// A source that ends before the size it had when the transfer began would
// leave a cut copy in the target's place: it fails with this beginning.
inline constexpr std::string_view kShrankText = "Source file shrank during the transfer";

// The last "/"-separated component of a remote path (trailing "/" ignored),
// as text; the whole path when it has none, or when that is "..".
std::string transfer_display_name(std::string_view path);

// True when `token` is not 0 and is the connection's cancelled token.
bool transfer_cancelled(SftpWork& work, std::uint64_t token);

// `sftp-progress` events of one single-file transfer: one at least every
// 64 KiB copied, and the final one.
class TransferProgress {
 public:
  TransferProgress(shell::AppHandle app, std::uint32_t connection_id, std::string path, std::string direction,
                   std::uint64_t total);
  void advance(std::uint64_t transferred);
  void finish(std::uint64_t transferred);
  void set_total(std::uint64_t total) { total_ = total; }

 private:
  void emit(std::uint64_t transferred, std::uint64_t total) const;
  shell::AppHandle app_;
  std::uint32_t connection_id_;
  std::string path_;
  std::string name_;
  std::string direction_;
  std::uint64_t total_ = 0;
  std::uint64_t last_reported_ = 0;
};

// How one transfer runs: whether it is cancellable (token 0: never; a
// folder walk checks between files and passes 0), whether it reports.
struct TransferRun {
  std::uint64_t token = 0;
  TransferProgress* progress = nullptr;
};

// Upload of `local` to `remote`. With `keep_target_mode` an existing target
// keeps its permission bits; otherwise the new file gets 0644.
Result<void> upload_file(SftpWork& work, const std::string& local, const std::string& remote, bool keep_target_mode,
                         const TransferRun& run);

// Download of `remote` to `local`; `size_hint` (the size the server gave,
// if known) sizes the read-ahead of a small file.
Result<void> download_file(SftpWork& work, const std::string& remote, const std::string& local,
                           std::optional<std::uint64_t> size_hint, const TransferRun& run);

// The copies themselves, shared with folder sync: a local file (from its
// offset) into an open remote file, and an open remote file into a local
// one; each gives the number of bytes copied. `expected` (the size the
// source had) sizes a download's read-ahead: a small file is asked for in
// one request, not in a read-ahead of many.
Result<std::uint64_t> copy_local_to_remote(SftpWork& work, int source, const SftpHandle& target, const TransferRun& run);
Result<std::uint64_t> copy_remote_to_local(SftpWork& work, const SftpHandle& source, int target,
                                           std::uint64_t expected, const TransferRun& run);

// The temporary path of a download: ".pelko-partial-{uuid}" in the folder of
// `local`, or "{local}.pelko-partial-{uuid}" when `local` names no folder.
std::string download_temporary(const std::string& local);

}  // namespace pelko_lib::sftp
