#!/usr/bin/python3
"""A stand-in for the desktop's tray host on a private session bus, and a driver of the menus it learns about.

    fakedesktop.py watch FILE        serves org.kde.StatusNotifierWatcher (with a host registered); every item that
                                     registers is appended to FILE as "<bus name> <object path>"
    fakedesktop.py layout FILE       prints the registered item's menu, one "<id> <type> <label> <toggle-state>" line
                                     per entry, read over com.canonical.dbusmenu
    fakedesktop.py click FILE LABEL  sends a "clicked" event to the entry with that label
    fakedesktop.py notifyd --log FILE [--refuse]
                                     serves org.freedesktop.Notifications (capabilities body and body-markup);
                                     every Notify call is appended to FILE as one JSON line {app_name, summary,
                                     body, hints (the hint names), actions, expire_timeout}; prints "ready" once it
                                     owns the name; with --refuse every Notify fails

Runs on Debian's system Python with GObject introspection (python3-gi), not on any other interpreter.
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(path):
    items = []
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def on_call(conn, sender, obj, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            bus_name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(f"{bus_name}{item_path}")
            with open(path, "a") as out:
                out.write(f"{bus_name} {item_path}\n")
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (f"{bus_name}{item_path}",)))
        invocation.return_value(None)

    def on_get(conn, sender, obj, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def notifyd(path, refuse):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    counter = [0]

    def on_call(conn, sender, obj, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fakedesktop", "vlx", "1", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "Notify":
            app_name, _, _, summary, body, actions, hints, expire = params.unpack()
            if refuse:
                invocation.return_dbus_error("org.freedesktop.Notifications.Error.Refused", "notifications refused")
                return
            with open(path, "a") as out:
                out.write(json.dumps({"app_name": app_name, "summary": summary, "body": body,
                                      "hints": sorted(hints.keys()), "actions": list(actions),
                                      "expire_timeout": expire}) + "\n")
            counter[0] += 1
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))

    bus.register_object("/org/freedesktop/Notifications", info, on_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("could not own org.freedesktop.Notifications", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()
    return 1


def menu_of(path):
    with open(path) as f:
        bus_name, item_path = f.readline().split()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    menu_path = bus.call_sync(bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    return bus, bus_name, menu_path


def entries(bus, bus_name, menu_path):
    _, layout = bus.call_sync(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()
    out = []
    for child in layout[2]:
        ident, props, _ = child
        out.append((ident, props.get("type", "standard"), props.get("label", ""), props.get("toggle-state", -1),
                    props.get("visible", True)))
    return out


def main(argv):
    if len(argv) >= 4 and argv[1] == "notifyd" and argv[2] == "--log" and argv[4:] in ([], ["--refuse"]):
        return notifyd(argv[3], argv[4:] == ["--refuse"])
    if len(argv) == 3 and argv[1] == "watch":
        watch(argv[2])
    elif len(argv) == 3 and argv[1] == "layout":
        for ident, kind, label, toggle, visible in entries(*menu_of(argv[2])):
            if visible:
                print(f"{ident} {kind} {label.replace('_', '')} {toggle}")
    elif len(argv) == 4 and argv[1] == "click":
        bus, bus_name, menu_path = menu_of(argv[2])
        for ident, _, label, _, _ in entries(bus, bus_name, menu_path):
            if label.replace("_", "") == argv[3]:
                try:
                    bus.call_sync(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                                  GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None,
                                  Gio.DBusCallFlags.NONE, 5000, None)
                except GLib.Error as error:
                    # An item that ends the client (exit) may take it off the bus before its answer; the caller
                    # checks the client's exit itself.
                    if "NoReply" not in str(error):
                        raise
                return 0
        print(f"no entry {argv[3]!r}", file=sys.stderr)
        return 1
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
