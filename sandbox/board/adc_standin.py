#!/usr/bin/python3
"""A stand-in for the board's analogue-to-digital converter in the fake /sys tree.

The converter is one device shared by its channels: a reader first writes the channel's
"ending" and "configuration" words, then reads "value", which holds the conversion of the
channel just selected. Plain files cannot do that, so this stand-in replaces "value" with a
named pipe and answers each read with the text of the configuration word written last.

It serves one read per write of "configuration" (the controller writes it before every
read, and only after its previous read ended), so an answer never reaches a reader that
is still busy with the one before; a read that comes without a new configuration is served
after a second. While it is not running, a reader of "value" blocks.

Texts per configuration word come from --value WORD=TEXT and from commands on stdin, each
answered on stdout:
    set WORD TEXT     the text read for that word from now on       -> OK
    reads             the number of reads served, per word           -> READS {"0xb080": 12}
Words without a text read "0".

    adc_standin.py --value 0xb080=1.25 --value 0xa0c0=41.0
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

CONVERTER = "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0"
IN_CLOSE_WRITE = 0x00000008
EVENT_HEADER = struct.Struct("iIII")
UNPROMPTED_READ_WAIT = 1.0


class Converter:
    def __init__(self, folder, values):
        self.folder = folder
        self.value_path = os.path.join(folder, "value")
        self.configuration_path = os.path.join(folder, "configuration")
        self.lock = threading.Lock()
        self.values = dict(values)
        self.reads = {}
        os.makedirs(folder, exist_ok=True)
        try:
            if not stat.S_ISFIFO(os.lstat(self.value_path).st_mode):
                os.unlink(self.value_path)
        except FileNotFoundError:
            pass
        if not os.path.exists(self.value_path):
            os.mkfifo(self.value_path, 0o644)
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.events = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.events < 0 or libc.inotify_add_watch(self.events, folder.encode(), IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "cannot watch %s" % folder)

    def set(self, word, text):
        with self.lock:
            self.values[word] = text

    def counts(self):
        with self.lock:
            return dict(self.reads)

    def _configuration_written(self, timeout):
        """True once "configuration" was written since the last call (all such events taken)."""
        written = False
        while True:
            ready, _, _ = select.select([self.events], [], [], 0 if written else timeout)
            if not ready:
                return written
            try:
                data = os.read(self.events, 4096)
            except BlockingIOError:
                continue
            offset = 0
            while offset + EVENT_HEADER.size <= len(data):
                _wd, _mask, _cookie, length = EVENT_HEADER.unpack_from(data, offset)
                name = data[offset + EVENT_HEADER.size:offset + EVENT_HEADER.size + length].rstrip(b"\0")
                offset += EVENT_HEADER.size + length
                written = written or name == b"configuration"

    def _selected_word(self):
        try:
            with open(self.configuration_path) as source:
                return source.read().strip()
        except OSError:
            return ""

    def serve(self):
        prompted = True  # a reader may already wait for the first answer
        while True:
            if not prompted:
                self._configuration_written(UNPROMPTED_READ_WAIT)
            pipe = os.open(self.value_path, os.O_WRONLY)  # blocks until a reader opens it
            # Its reader wrote "configuration" before it opened "value": that write is
            # this read's, not the next one's.
            self._configuration_written(0)
            try:
                word = self._selected_word()
                with self.lock:
                    text = self.values.get(word, "0")
                    self.reads[word] = self.reads.get(word, 0) + 1
                os.write(pipe, (text + "\n").encode())
            except BrokenPipeError:
                pass  # the reader went away first
            finally:
                os.close(pipe)
            prompted = False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", default=CONVERTER, help="the converter's folder (default: the board's)")
    parser.add_argument("--value", action="append", default=[], metavar="WORD=TEXT",
                        help="text read for a configuration word (repeatable)")
    args = parser.parse_args(argv)
    values = dict(item.split("=", 1) for item in args.value)
    converter = Converter(args.dir, values)
    threading.Thread(target=converter.serve, name="adc-serve", daemon=True).start()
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
