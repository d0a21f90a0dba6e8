/*
 * Queues one LSTAT for each path, runs them through `exchange` and turns the raw answers into
 * attributes, nothing or a failure text, keeping the order of the paths.
 */
#include "sftp/lstat_batch.h"

namespace pelko_lib::sftp {
namespace {

// Requests written before answers are read: one batch stays well inside the
// server's channel window (about 2 MiB) even with long paths.
constexpr std::size_t kMostInFlight = 256;

}  // namespace

Result<std::vector<LstatAnswer>> lstat_batch(SftpWork& work, const std::vector<std::string>& paths) {
  RawRequests requests;
  for (const auto& p : paths) requests.lstat(p);
  auto raw = exchange(work, requests, kMostInFlight);
  if (!raw) return std::unexpected(raw.error());
  return lstat_answers(work, *raw, 0, raw->size());
}

Result<std::vector<LstatAnswer>> lstat_answers(SftpWork& work, const std::vector<RawAnswer>& raw, std::size_t first,
                                               std::size_t last) {
  std::vector<LstatAnswer> answers;
  answers.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    const RawAnswer& a = raw[i];
    if (a.kind == RawAnswer::Kind::Attrs) {
      answers.push_back(std::optional<Attributes>(a.attrs));
    } else if (a.kind == RawAnswer::Kind::Status) {
      // A refused path fails alone and leaves its neighbours intact. Any status but 2 counts as a
      // failure, even 0, since an LSTAT that succeeds answers with attributes.
      if (a.status == kSftpNoSuchFile)
        answers.push_back(std::optional<Attributes>());
      else
        answers.push_back(fail(a.failure_text()));
    } else {
      // A handle cannot answer an LSTAT, so the answers already converted are dropped too.
      return fail(work.break_with("[" + std::to_string(LIBSSH2_ERROR_SFTP_PROTOCOL) +
                                  "] an SFTP answer of an unexpected type"));
    }
  }
  return answers;
}

}  // namespace pelko_lib::sftp
