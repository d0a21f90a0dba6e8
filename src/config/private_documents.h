#pragma once
// The private documents of the configuration folder: projects.json (any
// JSON value) and workspaces.json (an array of at most 100 workspaces whose
// stored form is at most 2 MiB). Both are written through private storage:
// owner-only, through a fresh random temporary file, flushed, renamed.
// Both are also read through it: a link, a folder or a hard-linked file in
// a document's place is refused, and the file is re-protected on every
// load. Saves of workspaces are serialised by one process-wide lock.
//
// The terminal layout the page rebuilds at its next start, session.json, is
// kept the same way, as the page's own text (the page checks what it reads
// back). It is written by a command the page waits for before the program
// ends, so the last layout before an exit is on the disk when the exit goes
// ahead, which the web engine's storage does not promise.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::config {

inline constexpr std::size_t kMaxWorkspaces = 100;
inline constexpr std::size_t kMaxWorkspaceFileBytes = 2'097'152;
// The page reads back at most 2,000,000 UTF-16 units; in UTF-8 that is at
// most three bytes each.
inline constexpr std::size_t kMaxSessionSnapshotBytes = 6'000'000;
inline constexpr const char* kSessionSnapshotTooLargeText = "session snapshot too large";

Result<std::filesystem::path> workspaces_path();

Result<Json> load_projects();
Result<void> save_projects(const Json& projects);
Result<Json> load_workspaces();
Result<void> save_workspaces(const Json& workspaces);

// The stored text, or nullopt when there is none. A file over the size
// limit or not UTF-8 is a failure.
Result<std::optional<std::string>> load_session_snapshot();
// Replaces the stored text; nullopt removes it (none stored is no failure).
Result<void> save_session_snapshot(const std::optional<std::string>& text);

}  // namespace pelko_lib::config
