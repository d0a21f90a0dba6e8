#include "transports/shell_hooks.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/private_file.h"

namespace pelko_lib::transports {
namespace {

namespace fs = std::filesystem;

// Bash reads this instead of ~/.bashrc (it still reads the system-wide
// file first). The report runs first in PROMPT_COMMAND and returns the
// status it found, so the user's own prompt commands still see `$?`.
constexpr std::string_view kBashRc = R"(# Written by pelko for its terminal sessions: loads your ~/.bashrc, then
# reports the working folder to the terminal (OSC 7) before each prompt.
if [ -r "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi
__pelko_osc7() {
  local __pelko_status=$? LC_ALL=C __pelko_uri= __pelko_c __pelko_i
  case $PWD in *[[:cntrl:]]*) return $__pelko_status ;; esac
  for ((__pelko_i = 0; __pelko_i < ${#PWD}; __pelko_i++)); do
    __pelko_c=${PWD:__pelko_i:1}
    case $__pelko_c in
      [a-zA-Z0-9/._~-]) __pelko_uri+=$__pelko_c ;;
      *) printf -v __pelko_c '%%%02X' "'$__pelko_c"; __pelko_uri+=$__pelko_c ;;
    esac
  done
  printf '\033]7;file://%s\a' "$__pelko_uri"
  return $__pelko_status
}
case ";${PROMPT_COMMAND[*]};" in
  *";__pelko_osc7;"*) ;;
  *) PROMPT_COMMAND="__pelko_osc7${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
esac
)";

// zsh finds this through ZDOTDIR. It puts the user's ZDOTDIR back (or
// unsets ours) before anything else, so zsh then reads the user's own
// .zprofile, .zshrc and .zlogin as it always does.
constexpr std::string_view kZshEnv = R"(# Written by pelko for its terminal sessions: loads your own zsh start-up
# files, and reports the working folder to the terminal (OSC 7) before each prompt.
if (( ${+PELKO_USER_ZDOTDIR} )); then
  ZDOTDIR=$PELKO_USER_ZDOTDIR
  unset PELKO_USER_ZDOTDIR
else
  unset ZDOTDIR
fi
[[ -r ${ZDOTDIR:-$HOME}/.zshenv ]] && source "${ZDOTDIR:-$HOME}/.zshenv"
if [[ -o interactive ]]; then
  __pelko_osc7() {
    local __pelko_status=$?
    emulate -L zsh
    setopt no_multibyte
    local LC_ALL=C __pelko_uri= __pelko_c
    [[ $PWD == *[[:cntrl:]]* ]] && return __pelko_status
    for __pelko_c in ${(s::)PWD}; do
      case $__pelko_c in
        [a-zA-Z0-9/._~-]) __pelko_uri+=$__pelko_c ;;
        *) printf -v __pelko_c '%%%02X' "'$__pelko_c"; __pelko_uri+=$__pelko_c ;;
      esac
    done
    printf '\033]7;file://%s\a' "$__pelko_uri"
    return __pelko_status
  }
  autoload -Uz add-zsh-hook 2>/dev/null
  if (( ${+functions[add-zsh-hook]} )); then
    add-zsh-hook precmd __pelko_osc7
  else
    precmd_functions+=(__pelko_osc7)
  fi
fi
)";

std::optional<fs::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

bool private_folder(const fs::path& dir) { return platform::ensure_private_folder(dir).has_value(); }

// Our folder for the hook files: in the user's runtime folder when there is
// one, else in the cache folder; only this user can change it.
std::optional<fs::path> hook_folder() {
  fs::path base;
  if (auto runtime = env_dir("XDG_RUNTIME_DIR")) {
    base = *runtime / "pelko";
  } else if (auto cache = env_dir("XDG_CACHE_HOME")) {
    base = *cache / "pelko";
  } else if (auto home = platform::home_folder()) {
    base = *home / ".cache" / "pelko";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(base.parent_path(), ec);
  if (!private_folder(base) || !private_folder(base / "shell-integration")) return std::nullopt;
  return base / "shell-integration";
}

// Puts `text` at `path` unless it is there already, replacing it whole so
// that a shell starting meanwhile never reads half a file.
bool place_file(const fs::path& path, std::string_view text) {
  if (auto current = platform::read_file(path); current && *current == text) return true;
  return platform::write_private_file(path, platform::private_temp_path(path), text).has_value();
}

}  // namespace

std::optional<ShellHook> shell_hook_for(const std::string& program) {
  std::string name = fs::path(program).filename().string();
  if (name != "bash" && name != "zsh") return std::nullopt;
  auto dir = hook_folder();
  if (!dir) return std::nullopt;
  ShellHook hook;
  if (name == "bash") {
    fs::path rc = *dir / "bashrc";
    if (!place_file(rc, kBashRc)) return std::nullopt;
    hook.args = {"--rcfile", rc.string()};
    return hook;
  }
  fs::path zdot = *dir / "zsh";
  if (!private_folder(zdot) || !place_file(zdot / ".zshenv", kZshEnv)) return std::nullopt;
  if (const char* user = std::getenv("ZDOTDIR")) hook.env.emplace_back("PELKO_USER_ZDOTDIR", user);
  hook.env.emplace_back("ZDOTDIR", zdot.string());
  return hook;
}

}  // namespace pelko_lib::transports
