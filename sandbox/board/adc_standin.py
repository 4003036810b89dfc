#!/usr/bin/python3
"""A stand-in for the board's analogue-to-digital converter in the fake /sys tree.

The converter is one device shared by its channels: a reader first writes the channel's
"ending" and "configuration" words, then reads "value", which holds the conversion of the
channel just selected. Like the device's sysfs attribute, "value" stays a regular file: the
controller reads nothing else. The stand-in holds every open of it (a fanotify permission
event) until it has written there the text of the configuration word written last, so each
read gets its own channel's text, however close the reads come.

fanotify's permission events need CAP_SYS_ADMIN, which programs inside the sandbox do not
have: the test process runs the stand-in (ControllerRig.start_converter, in a thread) on the
sandbox's folder. It reaches only that folder's "configuration" and "value", without
following links. While it is not running, "value" reads what was last written there.

As a program it serves a folder of this machine, with texts per configuration word from
--value WORD=TEXT and from commands on stdin, each answered on stdout:
    set WORD TEXT     the text read for that word from now on       -> OK
    reads             the number of reads served, per word           -> READS {"0xb080": 12}
Words without a text read "0".

    adc_standin.py --dir FOLDER --value 0xb080=1.25 --value 0xa0c0=41.0
"""

import argparse
import ctypes
import json
import os
import select
import signal
import stat
import struct
import sys
import threading

FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_MARK_DONT_FOLLOW = 0x4
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
EVENT = struct.Struct("=IBBHQii")  # struct fanotify_event_metadata
RESPONSE = struct.Struct("=iI")  # struct fanotify_response

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def unavailable_reason():
    """Why this machine cannot run the stand-in, or None."""
    if os.geteuid() != 0:
        return "the converter stand-in needs root (fanotify permission events)"
    fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDWR)
    if fd < 0:
        return "fanotify permission events are refused: %s" % os.strerror(ctypes.get_errno())
    os.close(fd)
    return None


class Converter:
    """The converter on one folder; serve() answers opens of "value" until close()."""

    def __init__(self, folder, values):
        self.lock = threading.Lock()
        self.values = dict(values)
        self.reads = {}
        self.folder = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        self.events = -1
        self.wake_r, self.wake_w = os.pipe2(os.O_CLOEXEC)
        try:
            self._regular_value()
            self.events = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDWR)
            if self.events < 0:
                raise OSError(ctypes.get_errno(), "fanotify_init")
            if _libc.fanotify_mark(self.events, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, FAN_OPEN_PERM, self.folder,
                                   b"value") != 0:
                raise OSError(ctypes.get_errno(), "fanotify_mark value")
        except BaseException:
            self.close()
            raise

    def _regular_value(self):
        """"value" as a regular file, whatever stood there before."""
        try:
            if stat.S_ISREG(os.lstat("value", dir_fd=self.folder).st_mode):
                return
            os.unlink("value", dir_fd=self.folder)
        except FileNotFoundError:
            pass
        os.close(os.open("value", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                         dir_fd=self.folder))

    def set(self, word, text):
        with self.lock:
            self.values[word] = text

    def counts(self):
        with self.lock:
            return dict(self.reads)

    def _selected_word(self):
        try:
            fd = os.open("configuration", os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=self.folder)
        except OSError:
            return ""
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return ""
            return os.read(fd, 4096).decode(errors="replace").strip()
        finally:
            os.close(fd)

    def _answer(self, value):
        """Puts the selected channel's text in "value" (the file being opened), then lets the open go on.
        Every open is let go, or its reader would wait for ever."""
        try:
            word = self._selected_word()
            with self.lock:
                text = self.values.get(word, "0")
                self.reads[word] = self.reads.get(word, 0) + 1
            os.ftruncate(value, 0)
            os.pwrite(value, (text + "\n").encode(), 0)
        except OSError as error:
            print("converter: %s" % error, file=sys.stderr, flush=True)
        finally:
            os.write(self.events, RESPONSE.pack(value, FAN_ALLOW))
            os.close(value)

    def serve(self):
        while True:
            ready, _, _ = select.select([self.events, self.wake_r], [], [])
            if self.wake_r in ready:
                return
            data = os.read(self.events, 4096)
            offset = 0
            while offset + EVENT.size <= len(data):
                length, _version, _reserved, _header, _mask, fd, _pid = EVENT.unpack_from(data, offset)
                offset += length
                if fd >= 0:
                    self._answer(fd)

    def start(self):
        self.thread = threading.Thread(target=self.serve, name="adc-serve", daemon=True)
        self.thread.start()
        return self

    def close(self):
        """Stops serving; an open still waiting goes on (the kernel allows it when the group goes)."""
        if self.wake_w >= 0:
            os.write(self.wake_w, b"x")
        thread = getattr(self, "thread", None)
        if thread is not None:
            thread.join(10)
        for fd in (self.events, self.wake_r, self.wake_w, self.folder):
            if fd >= 0:
                os.close(fd)
        self.events = self.wake_r = self.wake_w = self.folder = -1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True, help="the converter's folder")
    parser.add_argument("--value", action="append", default=[], metavar="WORD=TEXT",
                        help="text read for a configuration word (repeatable)")
    args = parser.parse_args(argv)
    values = dict(item.split("=", 1) for item in args.value)
    converter = Converter(args.dir, values).start()
    print("converter ready at %s" % args.dir, flush=True)
    for line in sys.stdin:
        words = line.split(None, 2)
        if len(words) == 3 and words[0] == "set":
            converter.set(words[1], words[2].rstrip("\n"))
            print("OK", flush=True)
        elif words == ["reads"]:
            print("READS " + json.dumps(converter.counts(), sort_keys=True), flush=True)
        elif words:
            print("ERROR unknown command %r" % line.strip(), flush=True)
    while True:  # without commands it serves until it is ended
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
