"""Thin wrappers over the Linux calls the sandbox needs (mount, capabilities, interfaces).

Calls go straight to libc through ctypes: no helper program is forked, which keeps the
start of a sandbox fast and independent of what is installed.
"""

import ctypes
import errno
import fcntl
import os
import socket
import struct

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_NOATIME = 0x400
MS_NODIRATIME = 0x800
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_RELATIME = 1 << 21
MNT_DETACH = 0x2

PR_CAPBSET_DROP = 24

# Capabilities a program under test never needs and that reach beyond the namespaces:
# mounting (which could undo the sandbox), clock, modules, raw I/O, reboot, device nodes...
CAPS_DROPPED = {
    "CAP_DAC_READ_SEARCH": 2,
    "CAP_LINUX_IMMUTABLE": 9,
    "CAP_SYS_MODULE": 16,
    "CAP_SYS_RAWIO": 17,
    "CAP_SYS_ADMIN": 21,
    "CAP_SYS_BOOT": 22,
    "CAP_SYS_TIME": 25,
    "CAP_MKNOD": 27,
    "CAP_AUDIT_CONTROL": 30,
    "CAP_MAC_OVERRIDE": 32,
    "CAP_MAC_ADMIN": 33,
    "CAP_SYSLOG": 34,
    "CAP_WAKE_ALARM": 35,
    "CAP_BLOCK_SUSPEND": 36,
    "CAP_PERFMON": 38,
    "CAP_BPF": 39,
    "CAP_CHECKPOINT_RESTORE": 40,
}


def _b(value):
    if value is None:
        return None
    return os.fsencode(value)


def mount(source, target, fstype, flags=0, data=None):
    if _libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s: %s" % (fstype or source or "-", target, os.strerror(err)))


def umount(target, flags=MNT_DETACH):
    if _libc.umount2(_b(target), flags) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "umount %s: %s" % (target, os.strerror(err)))


def make_rprivate():
    mount(None, "/", None, MS_REC | MS_PRIVATE)


def tmpfs(target, mode="0755", extra_flags=0):
    mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV | extra_flags, "mode=%s,size=64m" % mode)


def preserved_flags(path):
    """Per-mount flags to keep when remounting a bind (dropping them is refused in some containers)."""
    f = os.statvfs(path).f_flag
    flags = 0
    for st, ms in ((os.ST_NOSUID, MS_NOSUID), (os.ST_NODEV, MS_NODEV), (os.ST_NOEXEC, MS_NOEXEC),
                   (os.ST_NOATIME, MS_NOATIME), (os.ST_NODIRATIME, MS_NODIRATIME),
                   (os.ST_RELATIME, MS_RELATIME)):
        if f & st:
            flags |= ms
    return flags


def bind(source, target, readonly=False, recursive=True):
    mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))
    set_readonly(target, readonly)


def set_readonly(target, readonly=True):
    """Change only this mount point's flag (a bind remount never touches the file system itself)."""
    flags = MS_REMOUNT | MS_BIND | preserved_flags(target) | (MS_RDONLY if readonly else 0)
    mount(None, target, None, flags)


def drop_capabilities():
    for number in CAPS_DROPPED.values():
        if _libc.prctl(PR_CAPBSET_DROP, number, 0, 0, 0) != 0:
            err = ctypes.get_errno()
            if err != errno.EINVAL:  # capability unknown to this kernel
                raise OSError(err, "cannot drop capability %d" % number)


def bounding_set():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapBnd:"):
                return int(line.split()[1], 16)
    return 0


SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
SIOCSIFADDR = 0x8916
SIOCSIFNETMASK = 0x891c
SIOCBRADDBR = 0x89a0
IFF_UP = 0x1


def interface_up(name="lo"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", name.encode(), 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req + bytes(22))[:18])[1]
        req = struct.pack("16sh", name.encode(), flags | IFF_UP)
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, req + bytes(22))


def _ifreq_address(name, address):
    # struct ifreq: the name, then a struct sockaddr_in
    return struct.pack("16sH2s4s8s", name.encode(), socket.AF_INET, bytes(2), socket.inet_aton(address), bytes(8))


def add_interface(name, address, netmask):
    """An interface of this network namespace only (a bridge without ports), up, holding an IPv4 address."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            fcntl.ioctl(s.fileno(), SIOCBRADDBR, name.encode() + b"\0")
        except OSError as e:
            raise OSError(e.errno, "cannot make the interface %s (a bridge): %s" % (name, os.strerror(e.errno)))
        fcntl.ioctl(s.fileno(), SIOCSIFADDR, _ifreq_address(name, address))
        fcntl.ioctl(s.fileno(), SIOCSIFNETMASK, _ifreq_address(name, netmask))
    interface_up(name)


def _unescape(field):
    # mountinfo escapes blanks, tabs, newlines and backslashes as \ooo
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and len(field[i + 1:i + 4]) == 3 and field[i + 1:i + 4].isdigit():
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def mountinfo(path="/proc/self/mountinfo"):
    """List of (mount id, mount point, file system type, per-mount options) in mount order."""
    entries = []
    with open(path) as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields = left.split()
            entries.append((int(fields[0]), _unescape(fields[4]), right.split()[0], fields[5].split(",")))
    return entries


def top_mount(mount_point, entries=None):
    """The visible (last) mount on exactly this mount point, or None."""
    found = None
    for entry in entries if entries is not None else mountinfo():
        if entry[1] == mount_point:
            found = entry
    return found
