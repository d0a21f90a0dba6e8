// Keeps a window on its page: the navigation policy, no new webviews, no
// webview context menu, drops of files and links taken by the shell and
// reported to the page, and a report when the page's document is replaced.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "platform/open_url.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/navigation.h"

namespace pelko_lib::shell {
namespace {

constexpr const char* kUriListTarget = "text/uri-list";

// A GObject reference held for as long as the owner lives.
struct DragContextRef {
  GdkDragContext* ptr = nullptr;
  DragContextRef() = default;
  DragContextRef(const DragContextRef&) = delete;
  DragContextRef& operator=(const DragContextRef&) = delete;
  ~DragContextRef() { reset(nullptr); }
  void reset(GdkDragContext* next) {
    if (next) g_object_ref(next);
    if (ptr) g_object_unref(ptr);
    ptr = next;
  }
};

// One drag from another program over the view. Main thread only.
struct ExternalDrag {
  DragContextRef context;
  bool have_list = false;
  bool list_too_large = false;
  bool entered = false;   // drag-enter reported
  bool dropping = false;  // dropped, waiting for the list
  bool leave_pending = false;
  DropList list;
  int x = 0, y = 0;  // physical pixels in the view
  guint time = 0;

  void clear() {
    context.reset(nullptr);
    have_list = list_too_large = entered = dropping = leave_pending = false;
    list = DropList();
  }
};

struct Guard {
  PageGuardHooks hooks;
  int commits = 0;
  ExternalDrag drag;
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
};

Json position_of(const ExternalDrag& d) { return Json{{"x", d.x}, {"y", d.y}}; }

Json list_payload(const ExternalDrag& d) {
  return Json{{"paths", d.list.paths}, {"urls", d.list.urls}, {"position", position_of(d)}};
}

// ---- navigation --------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.uri = uri ? uri : "";
  request.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  switch (navigation_verdict(request)) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenExternally:
      if (auto r = platform::open_url(external_address(request.uri)); !r)
        std::fprintf(stderr, "pelko: could not open a link: %s\n", r.error().c_str());
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// A document replaced after the first one (a reload) or a page whose web
// process died: whatever the old page started can no longer be reached.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* g = static_cast<Guard*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (++g->commits > 1 && g->hooks.page_replaced) g->hooks.page_replaced();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* g = static_cast<Guard*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (g->hooks.page_replaced) g->hooks.page_replaced();
  // The window would otherwise stay blank until it is closed.
  webkit_web_view_reload(view);
}

// ---- drops ---------------------------------------------------------------

bool offers_uri_list(Guard* g, GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == g->uri_list) return true;
  return false;
}

// Drags of the page's own elements are HTML drag and drop, the webview's to
// handle; drags from other programs that carry files or links are ours.
bool is_external_list_drag(Guard* g, GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(g, context);
}

void set_position(GtkWidget* view, ExternalDrag& d, int x, int y) {
  int scale = gtk_widget_get_scale_factor(view);
  d.x = x * scale;
  d.y = y * scale;
}

void end_drag(Guard* g) { g->drag.clear(); }

void finish_drop(Guard* g) {
  ExternalDrag& d = g->drag;
  if (d.list_too_large) {
    gtk_drag_finish(d.context.ptr, FALSE, FALSE, d.time);
    g->hooks.emit("pelko://drag-leave", Json());
  } else {
    if (!d.entered) g->hooks.emit("pelko://drag-enter", list_payload(d));
    g->hooks.emit("pelko://drag-drop", list_payload(d));
    gtk_drag_finish(d.context.ptr, TRUE, FALSE, d.time);
  }
  end_drag(g);
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* g = static_cast<Guard*>(data);
  if (!is_external_list_drag(g, context)) return FALSE;
  ExternalDrag& d = g->drag;
  if (d.context.ptr != context) {
    end_drag(g);
    g->drag.context.reset(context);
    gtk_drag_get_data(view, context, g->uri_list, time);
  }
  d.leave_pending = false;
  d.time = time;
  set_position(view, d, x, y);
  GdkDragAction offered = gdk_drag_context_get_actions(context);
  GdkDragAction action = (offered & GDK_ACTION_COPY)   ? GDK_ACTION_COPY
                         : (offered & GDK_ACTION_LINK) ? GDK_ACTION_LINK
                                                       : gdk_drag_context_get_suggested_action(context);
  gdk_drag_status(context, action, time);
  if (d.entered) g->hooks.emit("pelko://drag-over", Json{{"position", position_of(d)}});
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint, gpointer data) {
  auto* g = static_cast<Guard*>(data);
  ExternalDrag& d = g->drag;
  if (!d.context.ptr || d.context.ptr != context) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  if (d.have_list) return;
  d.have_list = true;
  gint length = gtk_selection_data_get_length(selection);
  if (length > 0 && std::size_t(length) > kMaxDropListBytes) {
    d.list_too_large = true;
  } else if (length > 0) {
    const guchar* bytes = gtk_selection_data_get_data(selection);
    d.list = read_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), std::size_t(length)));
  }
  if (d.dropping) return finish_drop(g);
  if (!d.list_too_large) {
    d.entered = true;
    g->hooks.emit("pelko://drag-enter", list_payload(d));
  }
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* g = static_cast<Guard*>(data);
  ExternalDrag& d = g->drag;
  if (!d.context.ptr || d.context.ptr != context) return FALSE;
  d.leave_pending = false;
  d.dropping = true;
  d.time = time;
  set_position(view, d, x, y);
  if (d.have_list) finish_drop(g);
  return TRUE;
}

// GTK reports a leave just before every drop, so a leave is reported only
// when no drop follows in the same turn.
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto* g = static_cast<Guard*>(data);
  ExternalDrag& d = g->drag;
  if (!d.context.ptr || d.context.ptr != context) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  d.leave_pending = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* g = static_cast<Guard*>(p);
        if (g->drag.leave_pending && !g->drag.dropping) {
          bool entered = g->drag.entered;
          end_drag(g);
          if (entered) g->hooks.emit("pelko://drag-leave", Json());
        }
        return G_SOURCE_REMOVE;
      },
      g, nullptr);
}

}  // namespace

DropList read_uri_list(std::string_view text) {
  DropList out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string uri(line);
    if (uri.find('\0') != std::string::npos) continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    bool local = path && (!host || std::string_view(host) == "localhost");
    if (local) out.paths.emplace_back(path);
    else out.urls.push_back(std::move(uri));
    g_free(path);
    g_free(host);
  }
  return out;
}

void add_page_scripts(WebKitUserContentManager* manager, const std::vector<std::string>& scripts) {
  const char* const own_documents[] = {kOwnDocumentsPattern, nullptr};
  for (const auto& script : scripts) {
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_documents, nullptr);
    webkit_user_content_manager_add_script(manager, us);
    webkit_user_script_unref(us);
  }
}

void guard_page(WebKitWebView* view, bool native_drops, PageGuardHooks hooks) {
  auto* g = new Guard{std::move(hooks)};
  g_object_set_data_full(G_OBJECT(view), "pelko-page-guard", g, [](gpointer p) {
    auto* guard = static_cast<Guard*>(p);
    // An idle leave report may still be queued with this guard.
    while (g_idle_remove_by_data(guard)) {
    }
    delete guard;
  });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), g);
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }), nullptr);
  // The webview's menu offers Back, Reload and the like, which would take the
  // page away from under its running sessions; the page draws its own menus.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                         WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), g);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), g);
  if (!native_drops) return;
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), g);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), g);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), g);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), g);
}

}  // namespace pelko_lib::shell
