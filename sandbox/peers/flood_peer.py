#!/usr/bin/python3
"""A peer that floods its link: one ZeroMQ PAIR socket that runs its side of the
"AUTHORIZATION" handshake as the real peers do and, once told, sends one frame again
and again as fast as the link takes it.

Unlike ipc_peer.IpcPeer it keeps nothing of the flood: its own queue holds at most
`send_queue` frames (ZMQ_SNDHWM), what the program under test has not read stays on
the program's side, and only frames shorter than 64 KiB that it receives are kept
(the answers a test waits for).

    from flood_peer import FloodPeer, flood_frame
    with FloodPeer(endpoint, bind=False, handshake="client", name="middleend") as peer:
        peer.wait_authenticated()
        peer.flood(flood_frame(16384, "empties"))
        ...
        peer.flood(None)
        peer.send_message("SUPERVISION", "CPU_TEMP")
        peer.wait_for("SUPERVISION", "CPU_TEMP")

Run it with /usr/bin/python3 (Debian's python3-zmq).
"""

import json
import threading
import time

import zmq

from ipc_peer import open_pair, wire_text

REQUEST = wire_text("AUTHORIZATION", "ACK_REQUESTED").encode()
ACCEPTED = wire_text("AUTHORIZATION", "ACK_ACCEPTED").encode()
KEPT_FRAME_BYTES = 64 * 1024


def flood_frame(size, content):
    """A frame of exactly `size` bytes:
    "junk": bytes that are no JSON (refused at the first byte);
    "empties": a message of the system's form whose parameters hold as many empty
    objects as fit (a reader builds one value for each: the costliest frame to read);
    "oversize": one byte above `size` (each closes its connection)."""
    if content == "junk":
        return b"x" * size
    if content == "oversize":
        return b"x" * (size + 1)
    if content != "empties":
        raise ValueError("content: junk, empties or oversize")
    head, tail = b'{"id":"FLOOD","parameters":{"v":[', b']},"type":"FLOOD"}'
    room = size - len(head) - len(tail)
    if room < 2:
        raise ValueError("a frame of %d bytes cannot hold a message" % size)
    count = (room + 1) // 3  # "{}" and a comma each but the last
    body = b",".join([b"{}"] * count)
    return head + body + b" " * (room - len(body)) + tail


class FloodPeer:
    """One end of a link on a thread of its own."""

    def __init__(self, endpoint, bind, handshake, name, send_queue=2, context=None):
        """handshake: "client" (asks at start and after each RESET), "server" (accepts
        every request) or None."""
        self.endpoint, self.bind, self.handshake, self.name = endpoint, bind, handshake, name
        self.send_queue = send_queue
        self._context = context or zmq.Context.instance()
        self._lock = threading.Condition()
        self._control = []  # frames to send before any flood frame
        self._flood = None
        self._received = []  # (time.monotonic(), id, type) of the frames kept
        self._authenticated = False
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._thread = None
        self._error = None
        self.flood_sent = 0

    def start(self, timeout=5.0):
        self._thread = threading.Thread(target=self._run, name="flood-peer-" + self.name, daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise TimeoutError("%s: socket not ready" % self.name)
        if self._error is not None:
            raise self._error
        return self

    def stop(self):
        """Closes the socket at once: what it still holds is dropped."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(10)
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- what the test does ------------------------------------------------------

    def flood(self, frame):
        """Sends `frame` (bytes) again and again from now on; None ends the flood."""
        with self._lock:
            self._flood = frame

    def send_message(self, identifier, msg_type, parameters=None):
        with self._lock:
            self._control.append(wire_text(identifier, msg_type, parameters).encode())

    @property
    def authenticated(self):
        with self._lock:
            return self._authenticated

    def wait_authenticated(self, timeout=15.0):
        """The time (time.monotonic()) it was seen authenticated, or None."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self._authenticated:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)
            return time.monotonic()

    def mark(self):
        with self._lock:
            return len(self._received)

    def count(self, identifier, msg_type, after=0):
        """Frames of that identifier and type received after the mark `after`."""
        with self._lock:
            return sum(1 for _, frame_id, frame_type in self._received[after:]
                       if frame_id == identifier and frame_type == msg_type)

    def wait_for(self, identifier, msg_type, timeout=15.0, after=0):
        """The time (time.monotonic()) the first matching frame received after the mark
        `after` arrived, or None when none came in time."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for arrived, frame_id, frame_type in self._received[after:]:
                    if frame_id == identifier and frame_type == msg_type:
                        return arrived
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(min(left, 0.05))

    # ---- the peer's thread ---------------------------------------------------------

    def _run(self):
        try:
            socket = open_pair(
                self._context, self.endpoint, self.bind, {zmq.LINGER: 0, zmq.SNDHWM: self.send_queue}
            )
        except zmq.ZMQError as error:
            self._error = error
            self._ready.set()
            return
        if self.handshake == "client":
            self._control.append(REQUEST)
        self._ready.set()
        poller = zmq.Poller()
        poller.register(socket, zmq.POLLIN)
        try:
            while not self._stop.is_set():
                poller.poll(5)
                self._receive(socket)
                self._send(socket)
        finally:
            socket.close(0)

    def _receive(self, socket):
        while True:
            try:
                data = socket.recv(zmq.NOBLOCK, copy=True)
            except zmq.Again:
                return
            if len(data) > KEPT_FRAME_BYTES:
                continue
            try:
                message = json.loads(data.decode("utf-8", "replace"))
            except ValueError:
                continue
            if not isinstance(message, dict):
                continue
            identifier, msg_type = message.get("id"), message.get("type")
            with self._lock:
                self._received.append((time.monotonic(), identifier, msg_type))
                if identifier == "AUTHORIZATION":
                    if msg_type == "RESET":
                        self._authenticated = False
                        if self.handshake == "client":
                            self._control.append(REQUEST)
                    elif msg_type == "ACK_REQUESTED" and self.handshake == "server":
                        self._control.append(ACCEPTED)
                        self._authenticated = True
                    elif msg_type == "ACK_ACCEPTED" and self.handshake == "client":
                        self._authenticated = True
                self._lock.notify_all()

    def _send(self, socket):
        with self._lock:
            control, flood = list(self._control), self._flood
            self._control = []
        for index, frame in enumerate(control):
            try:
                socket.send(frame, zmq.NOBLOCK)
            except zmq.Again:
                with self._lock:
                    self._control[:0] = control[index:]
                return
        if flood is None:
            return
        for _ in range(64):  # then look at what came in
            try:
                socket.send(flood, zmq.NOBLOCK, copy=False)
            except zmq.Again:
                return
            self.flood_sent += 1
