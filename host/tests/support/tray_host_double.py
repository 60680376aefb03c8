#!/usr/bin/python3
# Stands in on a private session bus for what a desktop offers the tray: a StatusNotifierWatcher
# with a host registered (so the tray's item registers with it) and a notification server (so
# balloons arrive somewhere). Reports on standard output, one line each:
#   ready                                   both names are owned
#   registered SERVICE PATH                 an item registered
#   notify ID SUMMARY<TAB>BODY              a notification came
# and answers commands read on standard input, one line each:
#   item      the registered item's properties as JSON
#   menu      the item's menu rows as JSON: [id, label, enabled, visible, toggle-type, state]
#   click L   sends the "clicked" event to the menu row labelled L: "ok" or "missing"
#   balloon N invokes the default action of notification N (a click on the balloon): "ok"
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = []


class Watcher(dbus.service.Object):
    INTERFACE = "org.kde.StatusNotifierWatcher"

    @dbus.service.method(INTERFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        items.append((str(service), str(path)))
        print("registered %s %s" % (service, path), flush=True)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(INTERFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(INTERFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


class Notifications(dbus.service.Object):
    INTERFACE = "org.freedesktop.Notifications"
    next_id = 1

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        number = Notifications.next_id
        Notifications.next_id += 1
        print("notify %d %s\t%s" % (number, summary, body), flush=True)
        return dbus.UInt32(number)

    @dbus.service.method(INTERFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(INTERFACE, in_signature="u")
    def CloseNotification(self, number):
        pass

    @dbus.service.method(INTERFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("test", "lumenvale", "1", "1.2")

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, number, action):
        pass


watcher_name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")
notifications_name = dbus.service.BusName("org.freedesktop.Notifications", bus)
notifications = Notifications(bus, "/org/freedesktop/Notifications")


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def item_object():
    service, path = items[-1]
    return bus.get_object(service, path)


def menu_rows():
    item = item_object()
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                         dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(items[-1][0], menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                               dbus_interface="com.canonical.dbusmenu")
    rows = []
    for child in layout[2]:
        number, properties, _ = child
        rows.append([int(number), str(properties.get("label", "")),
                     bool(properties.get("enabled", True)), bool(properties.get("visible", True)),
                     str(properties.get("toggle-type", "")),
                     int(properties.get("toggle-state", -1)),
                     str(properties.get("type", "standard"))])
    return menu, rows


def command(line):
    words = line.rstrip("\n").split(" ", 1)
    if not items and words[0] in ("item", "menu", "click"):
        return "no item"
    if words[0] == "item":
        properties = item_object().GetAll("org.kde.StatusNotifierItem",
                                          dbus_interface=dbus.PROPERTIES_IFACE)
        return json.dumps(plain(properties), ensure_ascii=False)
    if words[0] == "menu":
        return json.dumps(menu_rows()[1], ensure_ascii=False)
    if words[0] == "click":
        menu, rows = menu_rows()
        for row in rows:
            if row[1] == words[1]:
                menu.Event(row[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           dbus_interface="com.canonical.dbusmenu")
                return "ok"
        return "missing"
    if words[0] == "balloon":
        notifications.ActionInvoked(dbus.UInt32(int(words[1])), "default")
        return "ok"
    return "unknown command"


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        answer = command(line)
    except Exception as error:
        answer = "error " + str(error).replace("\n", " ")
    print(answer, flush=True)
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
print("ready", flush=True)
loop.run()
