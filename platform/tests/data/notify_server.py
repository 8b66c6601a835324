#!/usr/bin/python3
# A small notification server for the tests: owns the name on the session
# bus, answers the capabilities it is told, and writes each Notify as a JSON line.
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>"""

out_path, caps = sys.argv[1], [c for c in sys.argv[2].split(",") if c]
node = Gio.DBusNodeInfo.new_for_xml(XML)
count = [0]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (caps,)))
        return
    app, replaces, icon, title, body, actions, hints, expiry = params.unpack()
    count[0] += 1
    with open(out_path, "a") as f:
        f.write(json.dumps({"app": app, "replaces": replaces, "icon": icon, "title": title, "body": body,
                            "actions": actions, "hints": list(hints.keys()), "expiry": expiry}) + "\n")
    invocation.return_value(GLib.Variant("(u)", (count[0],)))


def on_bus(conn, name):
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)


def on_name(conn, name):
    with open(out_path + ".ready", "w") as f:
        f.write("ready\n")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: sys.exit(1))
GLib.MainLoop().run()
