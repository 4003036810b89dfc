"""Is this process inside the sandbox? Checked before the sandbox runs any program.

The namespaces of the host are read by the process that starts the sandbox and handed to it:
inside a new pid namespace /proc/1 is the sandbox itself, so it cannot look them up.
"""

import os
import shutil
import socket

from .sysapi import mountinfo, top_mount

MARKER = b"tarvo-sandbox-fake"
NAMESPACES = ("mnt", "net", "pid", "uts", "ipc")
FAKE_BIN = "/run/sandbox/bin"
CHILD_PATH = FAKE_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SYSTEM_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")
# Commands that act on the machine: each copy on the system must be the fake.
REQUIRED_FAKES = ("reboot", "sync", "arping")
OPTIONAL_FAKES = ("halt", "poweroff", "shutdown", "systemctl")
PRIVATE_TMPFS = ("/tmp", "/root", "/media", "/sys", "/dev", "/run")
INIT_DIR = "/etc/init.d"


def namespaces(pid="self"):
    found = {}
    for kind in NAMESPACES:
        try:
            found[kind] = os.readlink("/proc/%s/ns/%s" % (pid, kind))
        except OSError:
            pass
    return found


def host_namespaces():
    """What the starting process saves for the check: its own namespaces and those of its pid 1."""
    return {"self": namespaces(), "init": namespaces(1)}


def is_fake(path):
    try:
        with open(path, "rb") as f:
            return MARKER in f.read(512)
    except OSError:
        return False


def problems(host, path=CHILD_PATH, interfaces=()):
    """Every reason why this process is not isolated; empty when it is.

    `interfaces`: the names of the interfaces the sandbox made itself, besides loopback.
    """
    found = []
    mine = namespaces()
    for kind in ("mnt", "net", "pid"):
        saved = {ns.get(kind) for ns in (host or {}).values() if isinstance(ns, dict)} - {None}
        if not saved:
            found.append("no saved %s namespace of the host to compare with" % kind)
        elif kind not in mine:
            found.append("cannot read this process's %s namespace" % kind)
        elif mine[kind] in saved:
            found.append("still in the host's %s namespace (%s)" % (kind, mine[kind]))

    mounts = mountinfo()
    for point in PRIVATE_TMPFS:
        top = top_mount(point, mounts)
        if top is None or top[2] != "tmpfs":
            found.append("%s is not the sandbox's tmpfs (%s)" % (point, top[2] if top else "not a mount point"))
    root = top_mount("/", mounts)
    if root is None or "ro" not in root[3]:
        found.append("the host's root file system is writable")

    for name in REQUIRED_FAKES + OPTIONAL_FAKES:
        for d in SYSTEM_DIRS:
            candidate = os.path.join(d, name)
            if os.path.exists(candidate) and not is_fake(candidate):
                found.append("%s is the real command, not the fake" % candidate)
    for name in REQUIRED_FAKES:
        first = shutil.which(name, path=path)
        if first is None or not is_fake(first):
            found.append("'%s' on the programs' PATH is %s, not the fake" % (name, first or "missing"))

    top = top_mount(INIT_DIR, mounts)
    if top is None or top[2] != "tmpfs":
        found.append("%s is not the fake init script folder" % INIT_DIR)
    else:
        for entry in sorted(os.listdir(INIT_DIR)):
            if not is_fake(os.path.join(INIT_DIR, entry)):
                found.append("%s/%s is not a fake init script" % (INIT_DIR, entry))

    names = sorted(name for _, name in socket.if_nameindex())
    if names != sorted({"lo"} | set(interfaces)):
        found.append("network interfaces other than loopback%s: %s"
                     % (" and %s" % ", ".join(sorted(interfaces)) if interfaces else "", ", ".join(names)))
    return found
