#!/usr/bin/python3
# A small GTK window that other programs can drag from, for the end-to-end
# drop tests: what it offers is a text/uri-list read from the file given as
# its first argument. It prints one JSON line with its position once it is
# shown, and one per finished drag ({"ended": ...}); it ends when its
# standard input closes.
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

X, Y, SIZE = 1380, 60, 160


def main():
    with open(sys.argv[1], "rb") as f:
        offered = f.read()
    window = Gtk.Window(title="drag-source")
    window.set_default_size(SIZE, SIZE)
    window.move(X, Y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    target = Gtk.TargetEntry.new("text/uri-list", 0, 0)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [target], Gdk.DragAction.COPY | Gdk.DragAction.LINK)

    def on_get(_widget, _context, selection, _info, _time):
        selection.set(Gdk.Atom.intern("text/uri-list", False), 8, offered)

    def on_end(_widget, context):
        print(json.dumps({"ended": True}), flush=True)

    box.connect("drag-data-get", on_get)
    box.connect("drag-end", on_end)

    def on_mapped(*_):
        x, y = window.get_window().get_origin()[1:]
        print(json.dumps({"x": x, "y": y, "width": SIZE, "height": SIZE}), flush=True)

    window.connect("map-event", on_mapped)
    window.show_all()

    def on_stdin(*_):
        Gtk.main_quit()
        return False

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    Gtk.main()


main()
