#!/usr/bin/python3
"""A peer application on one of the backend's message links.

Plays the controller, the middle end, the historian or the maintenance shell on
one ZeroMQ PAIR socket: binds or connects, runs the "AUTHORIZATION" handshake
as server or client, sends messages (kept back, at most 10, until the link is
authenticated, like the real peers do) and records every frame sent and
received with its time.

As a module:

    from ipc_peer import IpcPeer
    with IpcPeer.for_role("controller", folder) as controller:
        controller.wait_authenticated()
        controller.send("SUPERVISION", "PING")
        answer = controller.wait_for("SUPERVISION", "PING_ACK")

As a script: ``ipc_peer.py --help``.

Run it with /usr/bin/python3 (Debian's python3-zmq).
"""

import argparse
import collections
import json
import os
import queue
import sys
import threading
import time

import zmq

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from sandbox.harness.waiting import WaitTimeout, wait_until  # noqa: E402

AUTHORIZATION = "AUTHORIZATION"
ACK_REQUESTED = "ACK_REQUESTED"
ACK_ACCEPTED = "ACK_ACCEPTED"
ACK_DENIED = "ACK_DENIED"
RESET = "RESET"

BUFFER_LIMIT = 10

# role: (endpoint file name, the peer binds, its side of the handshake, actor number)
# The backend's peers; "backend" is the backend on its link to the controller.
ROLES = {
    "backend": ("ct-be.ipc", False, "client", 1),
    "controller": ("ct-be.ipc", True, "server", 2),
    "middleend": ("me-be.ipc", True, "server", 3),
    "maintenanceshell": ("be-ms.ipc", False, "client", 4),
    "historian": ("hi-be.ipc", True, "server", 5),
}

# Endpoints of a running system: only a sandbox with a private /tmp may use them.
SYSTEM_ENDPOINTS = frozenset(
    "ipc:///tmp/" + name
    for name in ("me-be.ipc", "ct-be.ipc", "be-ms.ipc", "hi-be.ipc", "ct-me.ipc", "ct-hi.ipc", "ct-ms.ipc")
)


def wire_text(identifier, msg_type, parameters=None):
    """The wire text of a message: one JSON object, keys sorted, no blanks."""
    return json.dumps(
        {"id": identifier, "type": msg_type, "parameters": parameters if parameters is not None else {}},
        sort_keys=True,
        separators=(",", ":"),
        ensure_ascii=False,
    )


def open_pair(context, endpoint, bind, options):
    """A PAIR socket with the options set, bound or connected to endpoint (ZMQError if not)."""
    socket = context.socket(zmq.PAIR)
    try:
        for option, value in options.items():
            socket.setsockopt(option, value)
        if bind:
            socket.bind(endpoint)
        else:
            socket.connect(endpoint)
    except zmq.ZMQError:
        socket.close(0)
        raise
    return socket


def _wire_bytes(identifier, msg_type, parameters=None):
    return wire_text(identifier, msg_type, parameters).encode("utf-8")


class Frame:
    """One frame sent or received: time, direction, bytes, text and the decoded message.

    `data` holds the bytes as they went over the wire; `text` shows them as UTF-8
    (bytes that are not, replaced). The message is decoded with the bytes that
    are not UTF-8 kept as surrogate escapes: `raw(value)` gives such a string's
    bytes back."""

    __slots__ = ("time", "monotonic", "wall_time", "direction", "data", "text", "message")

    def __init__(self, direction, data, started):
        now = time.monotonic()
        self.time = now - started  # seconds since the peer started
        self.monotonic = now  # time.monotonic() when it was sent or received
        self.wall_time = time.time()
        self.direction = direction  # "in" or "out"
        self.data = data
        self.text = data.decode("utf-8", "replace")
        try:
            decoded = json.loads(data.decode("utf-8", "surrogateescape"))
            self.message = decoded if isinstance(decoded, dict) else None
        except (ValueError, RecursionError):
            self.message = None

    @staticmethod
    def raw(value):
        """The bytes of a string of a decoded message, as they were sent."""
        return value.encode("utf-8", "surrogateescape")

    @property
    def id(self):
        return self.message.get("id") if self.message else None

    @property
    def type(self):
        return self.message.get("type") if self.message else None

    @property
    def parameters(self):
        return (self.message.get("parameters") or {}) if self.message else {}

    def matches(self, identifier=None, msg_type=None):
        return (identifier is None or self.id == identifier) and (msg_type is None or self.type == msg_type)

    def as_record(self):
        return {"t": round(self.time, 6), "wall": self.wall_time, "dir": self.direction, "text": self.text}

    def __repr__(self):
        return "Frame(%.3f %s %s)" % (self.time, self.direction, self.text)


class IpcPeer:
    """One end of a link, run by a thread of its own that owns the socket."""

    def __init__(
        self,
        endpoint,
        bind,
        handshake=None,
        name="peer",
        accept=True,
        reset_after=None,
        record_path=None,
        linger_ms=1000,
        allow_system_endpoints=False,
        context=None,
        keep_frames=None,
    ):
        """
        endpoint: "ipc://..." (or any ZeroMQ endpoint).
        bind: True to bind, False to connect.
        handshake: "server", "client" or None (no handshake: sends go out at once).
        accept: as server, answer ACK_REQUESTED with ACK_ACCEPTED (else ACK_DENIED).
        reset_after: as server, send one RESET this many seconds after it began to
            wait for a request (the controller does so after 5 s); None: never.
        record_path: append every frame as a JSON line {"t","wall","dir","text"}.
        keep_frames: keep only the latest this many frames in memory (None: all), for
            peers that run for hours.
        """
        if endpoint in SYSTEM_ENDPOINTS and not allow_system_endpoints:
            raise ValueError("%s is an endpoint of a running system; use a private folder" % endpoint)
        if handshake not in (None, "server", "client"):
            raise ValueError("handshake must be 'server', 'client' or None")
        self.endpoint = endpoint
        self.bind = bind
        self.handshake = handshake
        self.name = name
        self.accept = accept
        self.reset_after = reset_after
        self.record_path = record_path
        self.linger_ms = linger_ms
        self._context = context or zmq.Context.instance()
        self._outbox = queue.Queue()
        self._pending = collections.deque()  # frames the socket could not take yet
        self._held = collections.deque()  # messages kept back until authenticated
        self._handlers = {}
        self._frames = collections.deque(maxlen=keep_frames)
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._error = None
        self._thread = None
        self._started = time.monotonic()
        self._authenticated = handshake is None
        self._denied = False
        self._wait_began = None
        self._reset_sent = False
        self.dropped = 0  # messages pushed out of the held buffer

    @classmethod
    def for_role(cls, role, folder, **options):
        """The peer as the real application plays it, on an endpoint under folder."""
        file_name, bind, handshake, _actor = ROLES[role]
        options.setdefault("name", role)
        options.setdefault("handshake", handshake)
        return cls("ipc://" + os.path.join(folder, file_name), bind, **options)

    # ---- life cycle --------------------------------------------------------

    def start(self, timeout=5.0):
        self._started = time.monotonic()
        self._thread = threading.Thread(target=self._run, name="ipc-peer-" + self.name, daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise TimeoutError("%s: socket not ready" % self.name)
        if self._error is not None:
            raise self._error
        return self

    def stop(self, timeout=5.0):
        """Sends what is queued (within the linger time), then closes the socket."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- sending -----------------------------------------------------------

    def send(self, identifier, msg_type, parameters=None, hold=True):
        """Queues a message. Before authentication it is kept back (at most 10,
        the oldest dropped) unless hold is False."""
        self._outbox.put(("message", _wire_bytes(identifier, msg_type, parameters), hold))

    def send_raw(self, data):
        """Queues a frame of any text (str, sent as UTF-8) or bytes; it goes out at
        once, handshake or not."""
        self._outbox.put(("raw", data if isinstance(data, bytes) else data.encode("utf-8"), False))

    def flush(self, timeout=5.0):
        """Waits until the queued frames were handed to the socket (held ones aside)."""
        try:
            return wait_until(lambda: self._outbox.empty() and not self._pending, timeout,
                              "%s: the queued frames to be sent" % self.name, interval=0.01)
        except WaitTimeout:
            return False

    def on(self, identifier, msg_type, callback):
        """Calls callback(peer, frame) on the peer's thread for each matching frame
        (msg_type None: any type; both None: any frame). A callback may call send."""
        self._handlers[(identifier, msg_type)] = callback

    # ---- what was seen -----------------------------------------------------

    @property
    def authenticated(self):
        with self._lock:
            return self._authenticated

    @property
    def denied(self):
        with self._lock:
            return self._denied

    def frames(self, direction=None):
        with self._lock:
            return [f for f in self._frames if direction is None or f.direction == direction]

    def received(self, identifier=None, msg_type=None):
        return [f for f in self.frames("in") if f.matches(identifier, msg_type)]

    def sent(self, identifier=None, msg_type=None):
        return [f for f in self.frames("out") if f.matches(identifier, msg_type)]

    def wait_for(self, identifier=None, msg_type=None, timeout=15.0, count=1, after=None):
        """Waits until count frames matching were received (only those received
        after the frame `after`, when given); returns the last of them."""
        def found():
            frames = [f for f in self._frames
                      if f.direction == "in" and f.matches(identifier, msg_type)
                      and (after is None or f.time > after.time)]
            return frames[count - 1] if len(frames) >= count else None

        with self._lock:
            return wait_until(found, timeout,
                              lambda: "%s to receive %s/%s; received: %s"
                              % (self.name, identifier, msg_type,
                                 [f.text for f in self._frames if f.direction == "in"]),
                              interval=0.05, condition=self._lock)

    def wait_authenticated(self, timeout=15.0):
        with self._lock:
            wait_until(lambda: self._authenticated, timeout, "%s: the link to be authenticated" % self.name,
                       interval=0.05, condition=self._lock)

    def quiet(self, seconds, identifier=None, msg_type=None):
        """True when no matching frame arrives within the next seconds."""
        mark = len(self.frames())
        time.sleep(seconds)
        return not [f for f in self.frames()[mark:] if f.direction == "in" and f.matches(identifier, msg_type)]

    # ---- the peer's thread -------------------------------------------------

    def _run(self):
        try:
            socket = open_pair(self._context, self.endpoint, self.bind, {zmq.LINGER: self.linger_ms})
        except zmq.ZMQError as error:
            self._error = error
            self._ready.set()
            return
        self._record_file = open(self.record_path, "a", encoding="utf-8") if self.record_path else None
        with self._lock:
            if self.handshake == "server":
                self._wait_began = time.monotonic()
        if self.handshake == "client":
            self._pending.append(_wire_bytes(AUTHORIZATION, ACK_REQUESTED))
        self._ready.set()
        poller = zmq.Poller()
        poller.register(socket, zmq.POLLIN)
        try:
            while not self._stop.is_set():
                if dict(poller.poll(20)).get(socket):
                    self._receive_all(socket)
                self._take_outbox()
                self._reset_rule()
                self._send_pending(socket)
            self._take_outbox()
            self._send_pending(socket)
        finally:
            socket.close()
            if self._record_file:
                self._record_file.close()

    def _receive_all(self, socket):
        while True:
            try:
                data = socket.recv(zmq.NOBLOCK)
            except zmq.Again:
                return
            frame = self._record("in", data)
            self._handshake_step(frame)
            for key in ((frame.id, frame.type), (frame.id, None), (None, None)):
                callback = self._handlers.get(key)
                if callback:
                    callback(self, frame)
                    break

    def _handshake_step(self, frame):
        if frame.id != AUTHORIZATION or self.handshake is None:
            return
        with self._lock:
            if frame.type == RESET:
                self._authenticated = False
                self._reset_sent = False
                if self.handshake == "client":
                    self._pending.append(_wire_bytes(AUTHORIZATION, ACK_REQUESTED))
                else:
                    self._wait_began = time.monotonic()
            elif self.handshake == "server" and frame.type == ACK_REQUESTED:
                self._pending.append(_wire_bytes(AUTHORIZATION, ACK_ACCEPTED if self.accept else ACK_DENIED))
                if self.accept:
                    self._authenticated = True
                    self._wait_began = None
                    self._release_held()
                else:
                    self._wait_began = time.monotonic()
                    self._reset_sent = False
            elif self.handshake == "client" and frame.type == ACK_ACCEPTED:
                self._authenticated = True
                self._release_held()
            elif self.handshake == "client" and frame.type == ACK_DENIED:
                self._denied = True
            self._lock.notify_all()

    def _release_held(self):
        while self._held:
            self._pending.append(self._held.popleft())

    def _take_outbox(self):
        while True:
            try:
                kind, data, hold = self._outbox.get_nowait()
            except queue.Empty:
                return
            with self._lock:
                if kind == "message" and hold and not self._authenticated:
                    self._held.append(data)
                    if len(self._held) > BUFFER_LIMIT:
                        self._held.popleft()
                        self.dropped += 1
                else:
                    self._pending.append(data)

    def _reset_rule(self):
        if self.reset_after is None or self.handshake != "server":
            return
        with self._lock:
            if (
                not self._authenticated
                and not self._reset_sent
                and self._wait_began is not None
                and time.monotonic() - self._wait_began >= self.reset_after
            ):
                self._pending.append(_wire_bytes(AUTHORIZATION, RESET))
                self._reset_sent = True

    def _send_pending(self, socket):
        while self._pending:
            data = self._pending[0]
            try:
                socket.send(data, zmq.NOBLOCK)
            except zmq.Again:
                return  # no peer yet: try again on the next turn
            self._pending.popleft()
            self._record("out", data)

    def _record(self, direction, data):
        frame = Frame(direction, data, self._started)
        with self._lock:
            self._frames.append(frame)
            self._lock.notify_all()
        if self._record_file:
            self._record_file.write(json.dumps(frame.as_record(), ensure_ascii=False) + "\n")
            self._record_file.flush()
        return frame


# ---- command line ----------------------------------------------------------


def _parse_answer(spec):
    """ID/TYPE=ID/TYPE[/JSON]: on each message of the first kind, send the second."""
    received, separator, answer = spec.partition("=")
    if not separator:
        raise argparse.ArgumentTypeError("expected ID/TYPE=ID/TYPE[/JSON], got %r" % spec)
    return _parse_message(received)[:2], _parse_message(answer)


def _parse_message(spec):
    """ID/TYPE or ID/TYPE/{json parameters}"""
    parts = spec.split("/", 2)
    if len(parts) < 2:
        raise argparse.ArgumentTypeError("expected ID/TYPE[/JSON], got %r" % spec)
    parameters = json.loads(parts[2]) if len(parts) == 3 else None
    return parts[0], parts[1], parameters


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawTextHelpFormatter)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--folder", help="folder of the ipc endpoints (the role gives the file name)")
    where.add_argument("--endpoint", help="explicit endpoint, e.g. ipc:///tmp/x/ct-be.ipc")
    parser.add_argument("--role", choices=sorted(ROLES), default="controller")
    side = parser.add_mutually_exclusive_group()
    side.add_argument("--bind", dest="bind", action="store_true", default=None, help="bind (default: as the role)")
    side.add_argument("--connect", dest="bind", action="store_false", help="connect (default: as the role)")
    parser.add_argument("--handshake", choices=["server", "client", "none"], help="default: as the role")
    parser.add_argument("--deny", action="store_true", help="as server, answer ACK_DENIED")
    parser.add_argument("--reset-after", type=float, help="as server, one RESET after this many seconds of waiting")
    parser.add_argument("--send", action="append", default=[], type=_parse_message, metavar="ID/TYPE[/JSON]",
                        help="message to send, in order, once authenticated (repeatable)")
    parser.add_argument("--answer", action="append", default=[], type=_parse_answer,
                        metavar="ID/TYPE=ID/TYPE[/JSON]",
                        help="answer each message of the first kind with the second (repeatable), "
                             "e.g. SUPERVISION/PING=SUPERVISION/PING_ACK")
    parser.add_argument("--raw", action="append", default=[], metavar="TEXT", help="frame sent as is (repeatable)")
    parser.add_argument("--interval", type=float, default=0.0, help="seconds between scripted sends")
    parser.add_argument("--expect", type=_parse_message, metavar="ID/TYPE",
                        help="exit 0 once this message arrives, 1 when --duration runs out first")
    parser.add_argument("--duration", type=float, help="seconds to run (default: until interrupted)")
    parser.add_argument("--record", help="append frames to this file as JSON lines (default: print them)")
    parser.add_argument("--allow-system-endpoints", action="store_true",
                        help="allow the fixed /tmp endpoints (only inside the isolated sandbox)")
    args = parser.parse_args(argv)

    file_name, role_binds, role_handshake, _actor = ROLES[args.role]
    endpoint = args.endpoint or "ipc://" + os.path.join(args.folder, file_name)
    bind = role_binds if args.bind is None else args.bind
    handshake = args.handshake or role_handshake
    peer = IpcPeer(
        endpoint,
        bind,
        None if handshake == "none" else handshake,
        name=args.role,
        accept=not args.deny,
        reset_after=args.reset_after,
        record_path=args.record,
        allow_system_endpoints=args.allow_system_endpoints,
    )
    deadline = None if args.duration is None else time.monotonic() + args.duration
    printed = 0
    for (identifier, msg_type), answer in args.answer:
        peer.on(identifier, msg_type, lambda p, frame, answer=answer: p.send(*answer))
    with peer:
        for text in args.raw:
            peer.send_raw(text)
        for identifier, msg_type, parameters in args.send:
            peer.send(identifier, msg_type, parameters)
            if args.interval:
                time.sleep(args.interval)
        try:
            while deadline is None or time.monotonic() < deadline:
                time.sleep(0.05)
                frames = peer.frames()
                if not args.record:
                    for frame in frames[printed:]:
                        print(json.dumps(frame.as_record(), ensure_ascii=False), flush=True)
                    printed = len(frames)
                if args.expect and peer.received(args.expect[0], args.expect[1]):
                    return 0
        except KeyboardInterrupt:
            pass
    return 1 if args.expect else 0


if __name__ == "__main__":
    sys.exit(main())
