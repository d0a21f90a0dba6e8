// The built-in command sets that need the window system: the page's own
// window, native dialogs, the clipboard and desktop notifications.
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <optional>

#include "lib/args.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/plugins.h"

namespace pelko_lib::shell {
namespace {

using Resolve = std::function<void(Result<Json>)>;

// The window a call addresses: its `label` argument, else the calling one.
GtkWindow* target_window(const PluginCall& c, std::string* error) {
  // A call whose `label` is absent or null addresses the window labelled "main". Whenever this
  // method returns null it has filled in `error`, so the caller has a text to answer with.
  std::string label = "main";
  if (auto it = c.args.find("label"); it != c.args.end() && !it->is_null()) {
    if (!it->is_string()) {
      *error = "invalid args `label` for command `" + c.command + "`: " + lib::invalid_type(*it, "a string");
      return nullptr;
    }
    label = it->get<std::string>();
  }
  GtkWidget* w = find_window(label);
  if (!w) *error = "window not found: " + label;
  return w ? GTK_WINDOW(w) : nullptr;
}

// Registers a command of the "window" set whose work ends before it returns. The wrapper finds the
// window first and answers the error itself, so `f` gets a window that exists. It then resolves
// with whatever `f` returns; `f` must therefore return its answer and not resolve the call on its
// own.
void window_command(PluginRegistry& r, const char* name, std::function<Result<Json>(GtkWindow*, const PluginCall&)> f) {
  r.add("window", name, [f](const PluginCall& c) {
    std::string error;
    GtkWindow* w = target_window(c, &error);
    if (!w) return c.resolve(fail(error));
    c.resolve(f(w, c));
  });
}

// The bool return type matters: GTK gives a gboolean, which is an int, and Json would turn that
// into the number 1 and not into true. The other state commands convert for the same reason.
bool is_maximized(GtkWindow* w) { return gtk_window_is_maximized(w); }

void toggle_maximize(GtkWindow* w) {
  // A window of fixed size is left alone, and the command still succeeds with null.
  if (!gtk_window_get_resizable(w)) return;
  if (is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
}

// Any other kind, "info" included, gives the plain information dialog, so an unknown kind is not
// an error.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// The labels as the user sees them, and also as the page gets them back. No `cancel` means a
// dialog with a single button.
struct DialogButtons {
  std::string ok = "Ok";
  std::optional<std::string> cancel;
};

// Turns the `buttons` argument into labels. It may be a name such as "YesNo" or an object with one
// key that carries its own labels. Absent or null gives the default single "Ok"; anything else is
// an error.
Result<DialogButtons> read_buttons(const PluginCall& c) {
  DialogButtons b;
  auto it = c.args.find("buttons");
  if (it == c.args.end() || it->is_null()) return b;
  const Json& v = *it;
  auto bad = [&](const std::string& cause) {
    return fail("invalid args `buttons` for command `message`: " + cause);
  };
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "YesNo") return DialogButtons{"Yes", "No"};
    if (s == "OkCancel") return DialogButtons{"Ok", "Cancel"};
    if (s == "Ok") return b;
    return bad("unknown variant `" + s + "`, expected one of `Ok`, `OkCancel`, `YesNo`, `OkCustom`, `OkCancelCustom`");
  }
  // An object names its variant by its only key: {"OkCancelCustom": ["Save", "Discard"]} gives ok
  // "Save" and cancel "Discard". An object with more keys, or an unknown one, falls through to the
  // error at the end.
  if (v.is_object() && v.size() == 1) {
    if (auto ok = v.find("OkCustom"); ok != v.end()) {
      if (!ok->is_string()) return bad(lib::invalid_type(*ok, "a string"));
      return DialogButtons{ok->get<std::string>(), std::nullopt};
    }
    if (auto oc = v.find("OkCancelCustom"); oc != v.end()) {
      // The size is tested before the elements are looked at, because indexing a const array past
      // its end is undefined.
      if (!oc->is_array() || oc->size() != 2 || !(*oc)[0].is_string() || !(*oc)[1].is_string())
        return bad(lib::invalid_type(*oc, "a tuple of 2 strings"));
      return DialogButtons{(*oc)[0].get<std::string>(), (*oc)[1].get<std::string>()};
    }
  }
  return bad(lib::invalid_type(v, "a button set"));
}

// Checks every argument before any widget is made, so a refused call leaves nothing to clean up.
// It returns while the dialog is still open; the answer, the label of the chosen button, is sent
// later from the response handler.
void show_message(const PluginCall& c) {
  auto message = plugin_text(c, c.args, "message", true);
  if (!message) return c.resolve(fail(message.error()));
  auto title = plugin_text(c, c.args, "title", false);
  if (!title) return c.resolve(fail(title.error()));
  auto kind = plugin_text(c, c.args, "kind", false);
  if (!kind) return c.resolve(fail(kind.error()));
  auto buttons = read_buttons(c);
  if (!buttons) return c.resolve(fail(buttons.error()));

  GtkWidget* parent = find_window("main");
  // The message is passed as an argument to "%s" and not as the format itself; otherwise a text
  // like "100% done" would be read as printf directives. GTK adds no buttons of its own here,
  // since the labels come from the call.
  GtkWidget* d = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                        message_type(kind->value_or("info")), GTK_BUTTONS_NONE, "%s",
                                        message->value().c_str());
  gtk_window_set_title(GTK_WINDOW(d), title->value_or("pelko").c_str());
  // Cancel is added first so that the confirming button follows it in the row.
  if (buttons->cancel) gtk_dialog_add_button(GTK_DIALOG(d), buttons->cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), buttons->ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  // What the response handler needs once this method has returned. It lives on the heap because
  // the signal carries only a pointer, and the handler takes ownership of it.
  struct Pending {
    Resolve resolve;
    DialogButtons buttons;
  };
  auto* pending = new Pending{c.resolve, *buttons};
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. It
  // may therefore capture nothing, and its state comes in through `data`.
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // Closing the dialog counts as the cancel button (or the only button).
                     std::string label = response == GTK_RESPONSE_OK ? p->buttons.ok
                                                                      : p->buttons.cancel.value_or(p->buttons.ok);
                     // The dialog goes away before the page hears the answer, so whatever the page
                     // does next does not start with the old dialog still up.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     p->resolve(Json(label));
                   }), pending);
  gtk_widget_show_all(d);
}

// Returns the `options` object that the file dialogs and notifications read their fields from.
// Absent or null becomes an empty object, so the callers can look up keys without a separate case.
Result<Json> read_options(const PluginCall& c) {
  auto it = c.args.find("options");
  if (it == c.args.end() || it->is_null()) return Json::object();
  if (!it->is_object())
    return fail("invalid args `options` for command `" + c.command + "`: " + lib::invalid_type(*it, "a map"));
  return *it;
}

// Serves both "open" and "save". All options are checked before the chooser is created, so the
// early returns have nothing to release. The answer comes later, from the response handler.
void show_file_dialog(const PluginCall& c, bool save) {
  auto options = read_options(c);
  if (!options) return c.resolve(fail(options.error()));
  const Json& o = *options;
  auto title = plugin_text(c, o, "title", false);
  auto default_path = plugin_text(c, o, "defaultPath", false);
  auto directory = plugin_bool(c, o, "directory");
  auto multiple = plugin_bool(c, o, "multiple");
  // All four were read above; the first bad one in this order is reported. There are two loops
  // because text and boolean results are different types.
  for (auto* r : {&title, &default_path})
    if (!*r) return c.resolve(fail(r->error()));
  for (auto* r : {&directory, &multiple})
    if (!*r) return c.resolve(fail(r->error()));
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  if (auto f = o.find("filters"); f != o.end() && !f->is_null()) {
    // Answers the call with the error at once, so each use must also return from the method.
    auto bad = [&](const Json& v, const char* what) {
      return c.resolve(fail("invalid args `filters` for command `" + c.command + "`: " + lib::invalid_type(v, what)));
    };
    if (!f->is_array()) return bad(*f, "a sequence");
    for (const Json& e : *f) {
      // Each `contains` must come before the matching index: the element is const, and indexing a
      // const object by a missing key is undefined.
      if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || !e.contains("extensions") ||
          !e["extensions"].is_array())
        return bad(e, "struct Filter");
      std::vector<std::string> exts;
      for (const Json& x : e["extensions"]) {
        if (!x.is_string()) return bad(x, "a string");
        exts.push_back(x.get<std::string>());
      }
      filters.emplace_back(e["name"].get<std::string>(), exts);
    }
  }

  // Saving wins over `directory`, which counts only when opening.
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory->value_or(false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* parent = find_window("main");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title->value_or(save ? "Save" : "Open").c_str(), parent ? GTK_WINDOW(parent) : nullptr, action, nullptr,
      nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, !save && multiple->value_or(false));
  if (default_path->has_value()) {
    std::string p = **default_path;
    // When saving, "notes.txt" only fills in the name, while "/docs/notes.txt" is split at its
    // last slash into the folder "/docs" and the name "notes.txt".
    if (save && p.find('/') == std::string::npos) {
      gtk_file_chooser_set_current_name(fc, p.c_str());
    } else if (save) {
      gtk_file_chooser_set_current_folder(fc, p.substr(0, p.rfind('/')).c_str());
      gtk_file_chooser_set_current_name(fc, p.substr(p.rfind('/') + 1).c_str());
    } else {
      // When opening, the whole path is taken as the folder to start in.
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  for (auto& [name, exts] : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // Extensions are expected without their dot: "png" becomes the pattern "*.png".
    for (auto& e : exts) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  struct Pending {
    Resolve resolve;
    bool multiple;
  };
  // This must be the same condition as the one given to the chooser above, since it decides the
  // shape of the answer.
  auto* pending = new Pending{c.resolve, !save && multiple->value_or(false)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     Json result;  // null: cancelled
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       Json paths = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         // The JSON string is a copy, so the file name can be freed right after
                         // it. GTK hands over both the names and the list, hence the separate free
                         // of the list below.
                         paths.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       // With `multiple` the page gets an array even for one file, such as
                       // ["/docs/a.png"]; without it, the bare string "/docs/a.png".
                       if (p->multiple) result = paths;
                       else if (!paths.empty()) result = paths[0];
                     }
                     // A native chooser is not a widget that GTK keeps alive: the reference from
                     // its creation is ours, held while the dialog is open and dropped here.
                     g_object_unref(dialog);
                     p->resolve(result);
                   }), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void add_gtk_plugins(PluginRegistry& r) {
  window_command(r, "is_maximized", [](GtkWindow* w, const PluginCall&) -> Result<Json> { return Json(is_maximized(w)); });
  window_command(r, "is_minimized", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    // The GdkWindow exists only once the widget is realized; before that the answer is false.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return Json(g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED));
  });
  window_command(r, "is_focused", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    return Json(bool(gtk_window_has_toplevel_focus(w)));
  });
  window_command(r, "is_visible", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w))));
  });
  window_command(r, "is_decorated", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    return Json(bool(gtk_window_get_decorated(w)));
  });
  window_command(r, "is_resizable", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    return Json(bool(gtk_window_get_resizable(w)));
  });
  window_command(r, "title", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    // GTK returns null for a window without a title, and a std::string must not be built from
    // null.
    const char* t = gtk_window_get_title(w);
    return Json(std::string(t ? t : ""));
  });
  window_command(r, "inner_size", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    // GTK measures in logical pixels and the answer is in device pixels: 800 by 600 at a scale of
    // 2 is reported as 1600 by 1200.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return Json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w)) * scale},
                {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w)) * scale}};
  });
  window_command(r, "scale_factor", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    return Json(double(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  });
  window_command(r, "minimize", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    gtk_window_iconify(w);
    return Json();
  });
  window_command(r, "toggle_maximize", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    toggle_maximize(w);
    return Json();
  });
  window_command(r, "internal_toggle_maximize", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    toggle_maximize(w);
    return Json();
  });
  // A close goes through the save handshake like a close from the desktop.
  window_command(r, "close", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    gtk_window_close(w);
    return Json();
  });
  window_command(r, "destroy", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    // Unlike `close`, this emits no delete-event, so no handler gets the chance to hold the window
    // back.
    gtk_widget_destroy(GTK_WIDGET(w));
    return Json();
  });
  window_command(r, "set_title", [](GtkWindow* w, const PluginCall& c) -> Result<Json> {
    auto value = plugin_text(c, c.args, "value", true);
    if (!value) return fail(value.error());
    gtk_window_set_title(w, value->value().c_str());
    return Json();
  });
  window_command(r, "start_dragging", [](GtkWindow* w, const PluginCall&) -> Result<Json> {
    // The window manager takes over the drag and needs the button, root position and time of the
    // real mouse press, which this call does not carry. Button 0 means that there is no press to
    // continue.
    PressInfo p = last_press();
    if (!p.button) return fail("no mouse button is held");
    gtk_window_begin_move_drag(w, p.button, p.x_root, p.y_root, p.time);
    return Json();
  });

  r.add("dialog", "message", show_message);
  r.add("dialog", "open", [](const PluginCall& c) { show_file_dialog(c, false); });
  r.add("dialog", "save", [](const PluginCall& c) { show_file_dialog(c, true); });

  r.add("clipboard-manager", "write_text", [](const PluginCall& c) {
    auto text = plugin_text(c, c.args, "text", true);
    if (!text) return c.resolve(fail(text.error()));
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is given in bytes, not characters, so a text with a zero byte inside is not
    // measured short.
    gtk_clipboard_set_text(cb, text->value().data(), int(text->value().size()));
    // Asks the desktop to keep the text after this program ends; otherwise the clipboard content
    // would go with its owner.
    gtk_clipboard_store(cb);
    c.resolve(Json());
  });
  r.add("clipboard-manager", "read_text", [](const PluginCall& c) {
    // The text arrives through a callback, possibly after this handler has returned, so the
    // resolver is copied to the heap and freed by the callback.
    auto* pending = new Resolve(c.resolve);
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                               +[](GtkClipboard*, const char* text, gpointer data) {
                                 std::unique_ptr<Resolve> resolve(static_cast<Resolve*>(data));
                                 // GTK passes null when the clipboard is empty or its content
                                 // cannot be had as text. The page gets an error then, which keeps
                                 // it apart from an empty string.
                                 if (!text) return (*resolve)(fail("the clipboard holds no text"));
                                 (*resolve)(Json(std::string(text)));
                               },
                               pending);
  });

  // The three permission commands answer with constants: the user is never asked, and `notify`
  // does not consult them.
  r.add("notification", "is_permission_granted", [](const PluginCall& c) { c.resolve(Json(true)); });
  r.add("notification", "request_permission", [](const PluginCall& c) { c.resolve(Json("granted")); });
  r.add("notification", "permission_state", [](const PluginCall& c) { c.resolve(Json("granted")); });
  r.add("notification", "notify", [](const PluginCall& c) {
    auto options = read_options(c);
    if (!options) return c.resolve(fail(options.error()));
    auto title = plugin_text(c, *options, "title", true);
    if (!title) return c.resolve(fail(title.error()));
    auto body = plugin_text(c, *options, "body", false);
    if (!body) return c.resolve(fail(body.error()));
    // Showing is a round trip to the notification service on the session
    // bus, which can take seconds or hang; it never runs on the GTK thread.
    std::string summary = title->value();
    // An absent body stays apart from an empty one and reaches libnotify as null.
    std::optional<std::string> text = body->has_value() ? std::optional(body->value()) : std::nullopt;
    // The worker may run after this handler has returned, so it owns its strings and a copy of the
    // resolver and holds no reference to `c`. The resolver is then called on the worker.
    c.app.spawn_blocking([summary = std::move(summary), text = std::move(text), resolve = c.resolve] {
      static std::mutex notify_lock;  // libnotify's own state is not guarded
      std::lock_guard lock(notify_lock);
      // The library is set up on the first notification, under the lock so that two workers cannot
      // both do it. If that fails it stays uninitialized, and the next notification tries again.
      if (!notify_is_initted() && !notify_init("pelko")) return resolve(fail("desktop notifications are not available"));
      NotifyNotification* n = notify_notification_new(summary.c_str(), text ? text->c_str() : nullptr, nullptr);
      GError* error = nullptr;
      bool shown = notify_notification_show(n, &error);
      g_object_unref(n);
      if (!shown) {
        // The message is copied out before the GError that owns it is freed.
        std::string failure = error ? error->message : "the notification could not be shown";
        if (error) g_error_free(error);
        return resolve(fail(failure));
      }
      resolve(Json());
    });
  });
}

}  // namespace pelko_lib::shell
