#pragma once
// The private documents of the configuration folder: projects.json (any
// JSON value) and workspaces.json (an array of at most 100 workspaces whose
// stored form is at most 2 MiB). Both are written through private storage:
// owner-only, through a fresh random temporary file, flushed, renamed.
// Both are also read through it: a link, a folder or a hard-linked file in
// a document's place is refused, and the file is re-protected on every
// load. Saves of workspaces are serialised by one process-wide lock.
#include <cstddef>
#include <filesystem>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::config {

inline constexpr std::size_t kMaxWorkspaces = 100;
inline constexpr std::size_t kMaxWorkspaceFileBytes = 2'097'152;

Result<std::filesystem::path> workspaces_path();

Result<Json> load_projects();
Result<void> save_projects(const Json& projects);
Result<Json> load_workspaces();
Result<void> save_workspaces(const Json& workspaces);

}  // namespace pelko_lib::config
