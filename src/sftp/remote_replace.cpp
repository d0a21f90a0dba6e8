#include "sftp/remote_replace.h"

#include "sftp/remote_ops.h"
#include "util/encoding.h"

namespace pelko_lib::sftp {

std::string temporary_beside(std::string_view target) {
  return std::string(folder_prefix(target)) + ".pelko-sync-" + uuid_v4() + ".tmp";
}

Result<std::string> temporary_for_target(std::string_view target) {
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  if (target.empty()) return fail(std::string(kNoRemoteParentText));
  return temporary_beside(target);
}

Result<void> take_over_attributes(SftpWork& work, const SftpHandle& file, const Attributes& old, OwnerRule rule) {
  auto made = handle_stat(work, file);
  if (!made) return std::unexpected(made.error());
  if ((old.flags & LIBSSH2_SFTP_ATTR_UIDGID) && (made->uid != old.uid || made->gid != old.gid)) {
    Attributes owner{};
    owner.flags = LIBSSH2_SFTP_ATTR_UIDGID;
    owner.uid = old.uid;
    owner.gid = old.gid;
    auto given = handle_set(work, file, owner);
    if (!given && (rule == OwnerRule::Required || work.broken())) return given;
  }
  if (!has_permissions(old)) return {};
  Attributes mode{};
  mode.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
  mode.permissions = old.permissions & kModeBits;
  return handle_set(work, file, mode);
}

Result<void> rename_replacing(SftpWork& work, std::string_view from, std::string_view to) {
  auto first = rename_once(work, from, to);
  if (first || work.broken()) return first;
  // Only the refusal of an existing non-folder target is worked around; a
  // missing source, a folder on either side, a denied folder all stand.
  auto target = stat_path(work, to, Follow::NoLinks);
  if (!target || is_directory(*target)) return first;
  auto source = stat_path(work, from, Follow::NoLinks);
  if (!source || is_directory(*source)) return first;
  // Where the server has the extension, one atomic rename replaces the file;
  // otherwise (or should it refuse) the target is moved aside first.
  if (auto replaced = posix_rename_once(work, from, to); replaced || work.broken()) return replaced;

  const std::string aside = temporary_beside(to);
  if (auto moved = rename_once(work, to, aside); !moved) return moved;
  auto placed = rename_once(work, from, to);
  if (!placed) {
    if (work.broken() || !rename_once(work, aside, to))
      return fail(placed.error() + "; the replaced file was kept as " + aside);
    return placed;
  }
  // The new entry is in place. Should the old one refuse to go, it stays
  // under its temporary name rather than fail a replace that happened.
  (void)remove_file(work, aside);
  return {};
}

}  // namespace pelko_lib::sftp
