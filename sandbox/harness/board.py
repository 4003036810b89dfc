"""Description of the fake board tree that the sandbox lays out in its /sys tmpfs.

Paths are relative to /sys ("/sys/..." is accepted too). Files on a tmpfs behave like plain
files, not like sysfs attributes: a program writing "1" over "0\\n" leaves "1\\n", and a
write never fails. Tests read what programs wrote with Sandbox.read_text("/sys/...").
"""

import base64
import posixpath


def _relative(path):
    path = str(path)
    if path.startswith("/sys/"):
        path = path[len("/sys/"):]
    elif path.startswith("/"):
        raise ValueError("%s is not under /sys" % path)
    norm = posixpath.normpath(path)
    if norm in (".", "") or norm.startswith("..") or norm.startswith("/"):
        raise ValueError("bad /sys path %r" % path)
    return norm


def _text(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, bool):
        value = int(value)
    text = str(value)
    return (text if text.endswith("\n") or text == "" else text + "\n").encode()


class BoardTree:
    """Files, folders and links of a fake /sys. Helpers cover the board's sysfs classes."""

    def __init__(self, files=None):
        self._entries = {}
        for path, content in (files or {}).items():
            self.file(path, content)

    def file(self, path, content="", mode=0o644):
        """A file holding `content`; numbers and texts get the trailing newline sysfs gives them."""
        self._entries[_relative(path)] = {"type": "file", "data": base64.b64encode(_text(content)).decode(),
                                          "mode": mode}
        return self

    def dir(self, path):
        self._entries[_relative(path)] = {"type": "dir"}
        return self

    def symlink(self, path, target):
        self._entries[_relative(path)] = {"type": "symlink", "target": str(target)}
        return self

    def attributes(self, folder, **values):
        """One file per keyword in `folder`, e.g. attributes("bus/iio/devices/device1", gain=1)."""
        for name, value in values.items():
            self.file(posixpath.join(_relative(folder), name), value)
        return self

    def gpio(self, number, value=0, edge="none", active_low=0, direction="in"):
        return self.attributes("class/gpio/gpio%d" % number, value=value, edge=edge,
                               active_low=active_low, direction=direction)

    def counter(self, folder, mode=0, threshold=0, count=0):
        """A pulse counter input, e.g. counter("class/counter/input1")."""
        return self.attributes(folder, mode=mode, threshold=threshold, count=count)

    def led(self, name, brightness=0, trigger="none"):
        return self.attributes("class/leds/%s" % name, brightness=brightness, trigger=trigger)

    def gpio_led(self, name, brightness=0, trigger="none"):
        """An LED under its platform device, e.g. gpio_led("led-red-3") (the path netpowerd writes)."""
        return self.attributes("devices/platform/leds-gpio/leds/%s" % name, brightness=brightness, trigger=trigger)

    def thermal_zone(self, index=0, temp=40000, hot=None, critical=None):
        """A thermal zone; hot and critical, when given, are its trip points 1 and 0."""
        trips = {name: value for name, value in (("trip_point_1_temp", hot), ("trip_point_0_temp", critical))
                 if value is not None}
        return self.attributes("devices/virtual/thermal/thermal_zone%d" % index, temp=temp, **trips)

    def net_carrier(self, interface, carrier=1):
        return self.file("class/net/%s/carrier" % interface, carrier)

    def entries(self):
        """The description sent into the sandbox: parents are listed before their children."""
        return [dict(entry, path=path) for path, entry in sorted(self._entries.items())]


def as_board(value):
    if value is None:
        return BoardTree()
    if isinstance(value, BoardTree):
        return value
    if isinstance(value, dict):
        return BoardTree(value)
    raise TypeError("sys_tree must be a BoardTree or a dict of path to content")
