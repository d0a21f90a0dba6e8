/*
 * Reads remote text files over SFTP for editing and saves them through a temporary file that is
 * renamed into place. A read stats the path before and after fetching the bytes and returns the
 * text with a snapshot of size, mtime and SHA-256. A save gets that snapshot back and compares it
 * with the file as it now stands, unless told to overwrite. The target's content stays as it was
 * until the rename, so a failure before that point loses nothing. After the rename the file is
 * read again, which both verifies the save and yields the snapshot for the next one.
 */
#include "sftp/editor/remote_editor.h"

#include <sodium.h>

#include <stdexcept>

#include "lib/args.h"
#include "sftp/remote_ops.h"
#include "sftp/remote_replace.h"
#include "util/encoding.h"
#include "util/utf8.h"

namespace pelko_lib::sftp {
namespace {

// The figure is written out, so it has to change together with `kEditorLimitBytes`.
constexpr std::string_view kTooLargeText = "Remote file exceeds the 2 MiB editor limit.";
constexpr std::string_view kNotTextText = "Binary or non-text files cannot be edited (UTF-8 text only).";
constexpr std::string_view kNotUtf8Text = "Binary or non-UTF-8 file cannot be edited.";
constexpr std::string_view kNotRegularText =
    "Only regular files can be edited; symbolic links and special files are refused.";
constexpr std::string_view kChangedWhileReadingText = "Remote file changed while reading; open it again.";
constexpr double kMaxControlShare = 0.02;
// Neither creates nor truncates, so opening with it tests write access and leaves the content
// alone.
constexpr unsigned long kWriteProbe = LIBSSH2_FXF_WRITE;
// The exclusive flag makes the open fail when the name is taken, so no other file is overwritten
// by the temporary one.
constexpr unsigned long kCreateExclusive = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL;
// Keeps the text private to its owner while it is being written; the final mode follows after the
// last byte.
constexpr long kTemporaryMode = 0600;
constexpr std::uint32_t kNewFileMode = 0644;

std::string with(std::string_view prefix, const std::string& text) { return std::string(prefix) + text; }

std::string sha256_hex(std::string_view bytes) {
  // `sodium_init` returns 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode({digest, sizeof digest});
}

// A server may leave fields out of its reply; without the flag the number in the field means
// nothing.
std::optional<std::uint64_t> size_of(const Attributes& a) {
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) return a.filesize;
  return std::nullopt;
}
std::optional<std::uint64_t> mtime_of(const Attributes& a) {
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) return a.mtime;
  return std::nullopt;
}

// LSTAT of the path itself: a regular file, or the failure.
Result<Attributes> editor_stat(SftpWork& work, std::string_view path) {
  auto attrs = stat_path(work, path, Follow::NoLinks);
  if (!attrs) return fail(with("Cannot stat remote file: ", attrs.error()));
  if (!is_regular(*attrs)) return fail(std::string(kNotRegularText));
  return attrs;
}

// The same, with a missing file as nothing.
Result<std::optional<Attributes>> editor_stat_for_save(SftpWork& work, std::string_view path) {
  auto attrs = lstat_if_present(work, path);
  if (!attrs) return fail(with("Cannot stat remote file: ", attrs.error()));
  if (*attrs && !is_regular(**attrs)) return fail(std::string(kNotRegularText));
  return attrs;
}

// The file's bytes, at most the limit and one more (an oversized file shows
// itself by that one byte).
Result<std::string> read_capped(SftpWork& work, std::string_view path, std::uint64_t size_hint) {
  auto file = open_file(work, path, LIBSSH2_FXF_READ, 0644);
  if (!file) return fail(with("Cannot read remote file: ", file.error()));
  // The hint is clamped like the read itself, so an enormous reported size is passed on as the
  // limit plus one.
  auto bytes = read_up_to(work, *file, kEditorLimitBytes + 1, std::min<std::uint64_t>(size_hint, kEditorLimitBytes + 1));
  if (!bytes) return fail(with("Cannot read remote file: ", bytes.error()));
  return bytes;
}

// Missing fields compare as equal: two replies that both lack an mtime are judged by size, and by
// permissions if asked.
bool same_stat(const Attributes& a, const Attributes& b, bool with_permissions) {
  return size_of(a) == size_of(b) && mtime_of(a) == mtime_of(b) && (!with_permissions || a.permissions == b.permissions);
}

// Unchanged since `expected`, as far as the snapshot tells.
Result<bool> unchanged_since(SftpWork& work, std::string_view path, const Attributes& current, const Snapshot& expected) {
  // Without a size and mtime on both sides nothing can be proved, so the file counts as changed
  // and the save ends in a conflict rather than an overwrite.
  if (!size_of(current) || !mtime_of(current) || !expected.size || !expected.mtime) return false;
  if (*size_of(current) != *expected.size || *mtime_of(current) != *expected.mtime) return false;
  // The mtime counts whole seconds, so an edit of equal length within the same second shows up
  // only in the hash. A snapshot without one settles for size and mtime.
  if (!expected.hash) return true;
  auto bytes = read_capped(work, path, *expected.size);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_hex(*bytes) == *expected.hash;
}

// Writes `contents` into a new temporary file beside `path`, gives it
// `mode` (with the text for a failure to do so), and closes it; the
// temporary path, or the failure (the temporary file then removed).
Result<std::string> write_temporary(SftpWork& work, std::string_view path, std::string_view contents,
                                    const std::optional<Attributes>& old, std::string_view mode_failure) {
  auto temporary = temporary_for_target(path);
  if (!temporary) return std::unexpected(temporary.error());
  auto file = open_file(work, *temporary, kCreateExclusive, kTemporaryMode);
  if (!file) return std::unexpected(file.error());
  // Both results are ignored so that the first failure is the one reported.
  auto discard = [&](std::string why) -> Result<std::string> {
    (void)file->close();
    (void)remove_file(work, *temporary);
    return fail(std::move(why));
  };
  if (auto w = write_all(work, *file, contents); !w) return discard(with("Cannot write remote file: ", w.error()));
  // Once written (a write would clear set-id bits): the old file's mode, and
  // its owner where the server lets us give it.
  Attributes wanted{};
  if (old) {
    wanted = *old;
  } else {
    // Without this step a new file would keep the temporary's 0600 instead of getting 0644.
    wanted.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    wanted.permissions = kNewFileMode;
  }
  if (auto m = take_over_attributes(work, *file, wanted, OwnerRule::BestEffort); !m)
    return discard(with(mode_failure, m.error()));
  // The new content reaches the disk before any rename does; a server
  // without the extension is no failure.
  if (work.call([&] { return libssh2_sftp_fsync(file->raw()); }) != 0) {
    auto why = work.failure();
    // Only a broken connection ends the save here; any other sync failure is passed over and the
    // close follows.
    if (work.broken()) return discard(why);
  }
  // Checked because a server may report a failed write only at this point. `discard` is not used,
  // as it would close the file a second time.
  if (auto c = file->close(); !c) {
    (void)remove_file(work, *temporary);
    return fail(c.error());
  }
  // From here on the caller must rename the temporary file or remove it.
  return *temporary;
}

// A rename depends on rights to the directory, not to the file, so without this probe a read-only
// file in a writable directory would be replaced.
Result<void> check_write_probe(SftpWork& work, std::string_view path) {
  auto probe = open_file(work, path, kWriteProbe, 0);
  if (!probe) return fail(with("Cannot write remote file: ", probe.error()));
  return probe->close();
}

// Road A: the target exists.
Result<void> replace_existing(SftpWork& work, std::string_view path, std::string_view contents,
                              const Attributes& current, const Snapshot& expected, bool overwrite) {
  // `overwrite` skips just this comparison with the loaded snapshot. If the file was loaded at
  // mtime 1000 and now says 1005, a plain save stops with a conflict, while an overwriting one
  // goes on.
  if (!overwrite) {
    auto same = unchanged_since(work, path, current, expected);
    if (!same) return std::unexpected(same.error());
    if (!*same) return fail(std::string(kEditorConflictText));
  }
  if (auto p = check_write_probe(work, path); !p) return p;
  auto temporary = write_temporary(work, path, contents, current, "Cannot preserve remote permissions: ");
  if (!temporary) return std::unexpected(temporary.error());
  auto give_up = [&](std::string why) -> Result<void> {
    (void)remove_file(work, *temporary);
    return fail(std::move(why));
  };
  // Checked again right before the rename, whatever `overwrite` said: a
  // change made while the temporary file was written is not overwritten.
  auto again = editor_stat(work, path);
  if (!again) return give_up(again.error());
  // Compared with the stat taken at the start of this save, not with the page's snapshot.
  // Permissions count here because the temporary file got the old mode: a change of mode made
  // meanwhile would be undone by the rename.
  if (!same_stat(*again, current, true)) return give_up(std::string(kEditorConflictText));
  if (auto placed = rename_replacing(work, *temporary, path); !placed)
    return give_up(with("SFTP rename failed: ", placed.error()));
  return {};
}

// Road B: the target is absent (deleted since it was loaded).
Result<void> create_missing(SftpWork& work, std::string_view path, std::string_view contents) {
  // With no old attributes to copy, the file gets the default mode. The page's snapshot and
  // `overwrite` play no part on this road.
  auto temporary = write_temporary(work, path, contents, std::nullopt, "Cannot set remote permissions: ");
  if (!temporary) return std::unexpected(temporary.error());
  auto give_up = [&](std::string why) -> Result<void> {
    (void)remove_file(work, *temporary);
    return fail(std::move(why));
  };
  auto again = editor_stat_for_save(work, path);
  if (!again) return give_up(again.error());
  // A file that has appeared since the first stat is the conflict here, whatever it contains.
  if (*again) return give_up(std::string(kEditorConflictText));
  // A plain rename, which the server refuses should a file have appeared.
  if (auto placed = rename_once(work, *temporary, path); !placed)
    return give_up(with("SFTP rename failed: ", placed.error()));
  return {};
}

Result<void> read_opt_u64(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return {};
  // The order matters, since `is_number_integer` is true for unsigned numbers as well. So 7 is
  // taken, -3 is reported as a wrong value, and 1.5 or "7" as a wrong type.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return fail(lib::invalid_value(v, "u64"));
  return fail(lib::invalid_type(v, "u64"));
}

Result<void> read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(lib::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

}  // namespace

// The bridge reads every `expected` argument with this reader.
static const bool kSnapshotReader =
    lib::install_record_reader<Snapshot>("sftp_editor_save", "expected", parse_snapshot);

// Absent fields are written as null, which `parse_snapshot` reads back as absent.
Json to_json(const Snapshot& s) {
  return Json{{"size", s.size ? Json(*s.size) : Json()},
              {"mtime", s.mtime ? Json(*s.mtime) : Json()},
              {"hash", s.hash ? Json(*s.hash) : Json()}};
}

Json to_json(const EditorFile& f) { return Json{{"contents", f.contents}, {"snapshot", to_json(f.snapshot)}}; }

// Accepts an object or an array in the order size, mtime, hash, such as [120, 1000, null]. An
// object may leave members out; they stay unset, and a missing size or mtime later counts as a
// change in `unchanged_since`.
Result<Snapshot> parse_snapshot(const Json& v) {
  Snapshot s;
  if (v.is_array()) {
    if (v.size() != 3) return fail("invalid length " + std::to_string(v.size()) + ", expected struct Snapshot with 3 elements");
    if (auto r = read_opt_u64(v[0], s.size); !r) return std::unexpected(r.error());
    if (auto r = read_opt_u64(v[1], s.mtime); !r) return std::unexpected(r.error());
    if (auto r = read_opt_text(v[2], s.hash); !r) return std::unexpected(r.error());
    return s;
  }
  if (!v.is_object()) return fail(lib::invalid_type(v, "struct Snapshot"));
  // Members in key order (hash, mtime, size): the first problem met is the one reported.
  for (auto& [key, value] : v.items()) {
    // Starts as success, so a member with an unknown name is ignored.
    Result<void> r;
    if (key == "size") r = read_opt_u64(value, s.size);
    if (key == "mtime") r = read_opt_u64(value, s.mtime);
    if (key == "hash") r = read_opt_text(value, s.hash);
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

Result<void> editor_text_check(std::string_view text) {
  // Counts bytes, not characters; a text of exactly the limit passes.
  if (text.size() > kEditorLimitBytes) return fail(std::string(kTooLargeText));
  std::size_t controls = 0, utf16_units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = decode_utf8_at(text, at);
    // An ill-formed byte reads as U+FFFD, which refuses the text as the
    // replacement character itself does.
    if (!c.valid || c.value == 0xFFFD || c.value == 0) return fail(std::string(kNotTextText));
    // Tab, line feed and carriage return are ordinary in text and do not count against it.
    if (c.value < 0x20 && c.value != '\t' && c.value != '\n' && c.value != '\r') ++controls;
    // The length is counted in UTF-16 units, where a character from U+10000 up takes two: U+1F600
    // adds 2, "é" adds 1.
    utf16_units += c.value >= 0x10000 ? 2 : 1;
    at += c.length;
  }
  // In 100 units 2 control characters pass and 3 are refused; a single one needs at least 50 units
  // around it. Empty text passes, as 0 is not above 0.
  if (static_cast<double>(controls) > kMaxControlShare * static_cast<double>(utf16_units))
    return fail(std::string(kNotTextText));
  return {};
}

Result<EditorFile> editor_read_remote(SftpWork& work, std::string_view path) {
  auto first = editor_stat(work, path);
  if (!first) return std::unexpected(first.error());
  // Spares the transfer when the reported size is already too large. A server that reports none
  // counts as 0 here, and the check on the bytes read catches the oversized file.
  if (size_of(*first).value_or(0) > kEditorLimitBytes) return fail(std::string(kTooLargeText));
  auto bytes = read_capped(work, path, size_of(*first).value_or(0));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kEditorLimitBytes) return fail(std::string(kTooLargeText));
  std::string hash = sha256_hex(*bytes);
  // Tested ahead of the general text check, which would refuse the same bytes with a less exact
  // message.
  if (!valid_utf8(*bytes)) return fail(std::string(kNotUtf8Text));
  if (auto ok = editor_text_check(*bytes); !ok) return std::unexpected(ok.error());
  auto second = editor_stat(work, path);
  if (!second) return std::unexpected(second.error());
  // Permissions are left out, since a change of mode does not alter the text. The byte count is
  // compared too: if both stats say 100 but 90 bytes arrived, the read is refused.
  if (!same_stat(*first, *second, false) || (size_of(*second) && *size_of(*second) != bytes->size()))
    return fail(std::string(kChangedWhileReadingText));
  return EditorFile{std::move(*bytes), Snapshot{size_of(*second), mtime_of(*second), std::move(hash)}};
}

Result<EditorFile> editor_save(SftpWork& work, std::string_view path, std::string_view contents,
                               const Snapshot& expected, bool overwrite) {
  auto current = editor_stat_for_save(work, path);
  if (!current) return std::unexpected(current.error());
  auto saved = *current ? replace_existing(work, path, contents, **current, expected, overwrite)
                        : create_missing(work, path, contents);
  if (!saved) return std::unexpected(saved.error());
  auto back = editor_read_remote(work, path);
  // The new file is already in place, so an error from here on does not undo the save, and the
  // message says so.
  if (!back) return fail(with("Save completed, but verification failed: ", back.error()));
  // Different text means that something else changed the file after the rename.
  if (back->contents != contents) return fail(std::string(kEditorConflictText));
  // The caller has to keep this snapshot: the one from before the save describes the replaced file
  // and would normally end the next save in a conflict.
  return back;
}

}  // namespace pelko_lib::sftp
