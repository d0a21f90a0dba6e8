#pragma once
// Where the page's webview may go. Only documents of the page's own origin
// are ever loaded, in any frame; a web link that a person clicked is handed
// to the desktop's browser instead; every other navigation is refused, so no
// foreign document ever runs where the command bridge lives.
#include <string>
#include <string_view>

namespace pelko_lib::shell {

// The user-script allow-list: the shell's scripts (and the command key in
// them) go only into documents that match it.
inline constexpr const char* kOwnDocumentsPattern = "pelko://localhost/*";

enum class NavigationVerdict { Load, Refuse, OpenExternally };

struct NavigationRequest {
  std::string_view uri;
  bool link_clicked = false;  // a person clicked a link (not a script, not a drop)
  bool new_window = false;    // window.open, target=_blank: never a new webview
};

NavigationVerdict navigation_verdict(const NavigationRequest& request);

// The address to give the desktop's browser for an OpenExternally verdict.
std::string external_address(std::string_view uri);

}  // namespace pelko_lib::shell
