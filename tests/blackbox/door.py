"""The door of a program's bound link, driven from other processes as peers, restarted peers,
crowds and hostile local processes would: the controller's backend link and the backend's
maintenance-shell link. Each series runs against a DoorTarget and returns its figures; the test
files say what each must be.

Clients are separate Python processes speaking ZeroMQ (Debian's python3-zmq): a client asks for
authentication when it starts and again after every "RESET", as the system's peers do, and prints
what happens to it as JSON lines with its monotonic times."""

import json
import signal
import socket
import subprocess
import sys
import threading
import time

from rig import (CONTROLLER_ENDPOINTS, EMPTY_DATABASE, GPIO, RELAY, SHELL_ENDPOINT, link_connections,
                 open_descriptors, wait_until)
from sandbox.harness.waiting import WaitTimeout

PYTHON = "/usr/bin/python3"
REQUEST = '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"}'

# A peer: asks at start and after every RESET; once accepted, asks its question every `interval`
# seconds (0: never), and opens and closes `flood` other sockets to the link. Events on standard
# output: asked, accepted, reset, sent, answer, other, flooded.
CLIENT = r"""
import json, signal, sys, time, zmq
endpoint, question, answer_id, answer_type, interval, flood = sys.argv[1:7]
interval, flood = float(interval), int(flood)
asking = [True]
signal.signal(signal.SIGUSR1, lambda *_: asking.__setitem__(0, False))  # stops asking
request = b'{"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"}'
context = zmq.Context()
peer = context.socket(zmq.PAIR)
peer.setsockopt(zmq.LINGER, 0)
peer.connect(endpoint)

def say(event, **more):
    more.update(event=event, t=time.monotonic())
    print(json.dumps(more), flush=True)

def send(frame):
    try:
        peer.send(frame, zmq.NOBLOCK)
        return True
    except zmq.Again:
        return False

send(request)
say("asked")
accepted, due = False, 0.0
while True:
    if peer.poll(5):
        try:
            message = json.loads(peer.recv())
        except ValueError:
            continue
        kind = (message.get("id"), message.get("type"))
        if kind == ("AUTHORIZATION", "RESET"):
            accepted = False
            send(request)
            say("reset")
        elif kind == ("AUTHORIZATION", "ACK_ACCEPTED"):
            accepted = True
            say("accepted")
        elif kind == (answer_id, answer_type):
            say("answer")
        else:
            say("other", id=kind[0], type=kind[1])
    if accepted and interval and asking[0] and time.monotonic() >= due:
        due = time.monotonic() + interval
        if send(question.encode()):
            say("sent")
    if accepted and flood:
        # Its own process opens and closes another socket to the link between two looks.
        extra = context.socket(zmq.PAIR)
        extra.setsockopt(zmq.LINGER, 0)
        extra.connect(endpoint)
        extra.close(0)
        flood -= 1
        if not flood:
            say("flooded")
"""

# A process that never asks: `count` ZeroMQ PAIR sockets (from `at`, a monotonic time) connect and
# send `frames` (a JSON list of texts) every 10 ms for `stay` seconds, then close. Each connects
# again `reconnect` ms after a close (optional; ZeroMQ's own pace by default: 100 to 200 ms).
# Prints the frames any of them received.
NEWCOMER = r"""
import json, sys, time, zmq
endpoint, frames, count, at, stay = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
reconnect = int(sys.argv[6]) if len(sys.argv) > 6 else None
context = zmq.Context()
time.sleep(max(0.0, at - time.monotonic()))
sockets = []
for _ in range(count):
    newcomer = context.socket(zmq.PAIR)
    newcomer.setsockopt(zmq.LINGER, 0)
    if reconnect is not None:
        newcomer.setsockopt(zmq.RECONNECT_IVL, reconnect)
    newcomer.connect(endpoint)
    sockets.append(newcomer)
end = time.monotonic() + stay
while time.monotonic() < end:
    for newcomer in sockets:
        for frame in frames:
            try:
                newcomer.send(frame.encode(), zmq.NOBLOCK)
            except zmq.Again:
                pass
        while newcomer.poll(0):
            print(newcomer.recv().decode("utf-8", "replace"), flush=True)
    time.sleep(0.01)
for newcomer in sockets:
    newcomer.close(0)
context.term()
"""

# ZeroMQ's greeting (ZMTP 3.1, NULL mechanism), then nothing.
GREETING = b"\xff" + b"\0" * 7 + b"\x01\x7f" + b"\x03\x01" + b"NULL".ljust(20, b"\0") + b"\0" * 32


class Client:
    """A CLIENT process; its events as they come."""

    def __init__(self, target, interval=0.1, flood=0):
        question, (answer_id, answer_type) = target.question, target.answer
        self.process = subprocess.Popen([PYTHON, "-c", CLIENT, target.endpoint, question, answer_id, answer_type,
                                         str(interval), str(flood)], stdout=subprocess.PIPE, text=True)
        self.started = time.monotonic()
        self.events = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                self.events.append(event)

    def times(self, name, after=0.0):
        with self._lock:
            return [event["t"] for event in self.events if event["event"] == name and event["t"] > after]

    def count(self, name, after=0.0):
        return len(self.times(name, after))

    def questions(self, after):
        """(questions sent after `after`, their answers): answers come in order, so those that
        came since the first of them, less those still owed for earlier questions. Once it stopped
        asking and the answers had their time, every question was answered when the two are equal."""
        sent = self.times("sent", after)
        if not sent:
            return 0, 0
        since = self.count("answer", sent[0] - 1e-6)
        owed = max(0, (len(self.times("sent")) - len(sent)) - (len(self.times("answer")) - since))
        return len(sent), max(0, since - owed)

    def stop_asking(self, after):
        """Stops its questions and waits (10 s at most) until those asked since `after` are answered."""
        self.process.send_signal(signal.SIGUSR1)
        time.sleep(0.05)
        settled(lambda: self.questions(after)[1] >= self.questions(after)[0], 10)

    def first(self, name, after=0.0, timeout=15):
        """The time of the first such event after `after`, None when none came in time."""
        try:
            return wait_until(lambda: (self.times(name, after) or [None])[0], timeout, "")
        except WaitTimeout:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        self.kill()
        self._reader.join(5)


class DoorTarget:
    """A program with a bound link: what a client asks there and what answers it."""

    name = None
    question = None
    answer = None

    def __init__(self, rig):
        self.rig = rig
        self.process = None

    @property
    def endpoint(self):
        return self.rig.sb.ipc_endpoint(self.path)

    @property
    def host_path(self):
        return self.rig.sb.host_path(self.path)

    def descriptors(self):
        return open_descriptors(self.rig, self.process)

    def log_texts(self, after=0):
        return self.rig.log_texts(after)

    def log_mark(self):
        return self.rig.sb.log_mark()


class ControllerDoor(DoorTarget):
    """The controller's link to the backend (no backend started: the test's clients play it)."""

    name = "controller"
    path = CONTROLLER_ENDPOINTS["backend"]
    question = '{"id":"SUPERVISION","parameters":{},"type":"CPU_TEMP"}'
    answer = ("SUPERVISION", "CPU_TEMP")
    # What a newcomer that never asked tries: switching the relay, and a question.
    intrusion = ['{"id":"IO","parameters":{},"type":"RELAY_ON"}', question]

    def start(self, nofile=None):
        self.process = self.rig.start_controller(nofile=nofile)
        wait_until(lambda: self.rig.sb.exists(self.path), 10, "the controller's endpoint")
        return self

    def relay(self):
        return self.rig.sb.read_text(GPIO % RELAY + "value").strip()

    def set_relay(self, value):
        self.rig.sb.write_file(GPIO % RELAY + "value", value)


class BackendDoor(DoorTarget):
    """The backend's maintenance-shell link (the test's clients play the shell)."""

    name = "backend"
    path = SHELL_ENDPOINT
    question = '{"id":"ANALYZER","parameters":{"id":3},"type":"MODBUS"}'
    answer = ("ANALYZER", "MODBUS")
    intrusion = [question]

    def start(self, nofile=None):
        self.rig.start_database(EMPTY_DATABASE)
        self.rig.start_peers()
        self.process = self.rig.start_backend(nofile=nofile)
        self.rig.wait_log("[info] Application started!", timeout=30)
        for peer in self.rig.peers.values():
            peer.wait_authenticated(30)
        return self

    def relay(self):
        return None

    def set_relay(self, value):
        pass


def raise_own_open_file_limit(needed):
    """This process may open that many files (the storms' connections are made by its children)."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed and (hard == resource.RLIM_INFINITY or hard >= needed):
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def settled(predicate, timeout):
    try:
        return wait_until(predicate, timeout, "")
    except WaitTimeout:
        return False


def accepted_client(target, interval=0.1, timeout=20, flood=0):
    client = Client(target, interval, flood)
    if client.first("accepted", timeout=timeout) is None:
        client.stop()
        raise AssertionError("%s: a client was not accepted within %d s" % (target.name, timeout))
    return client


def restarted_peer(target, rounds):
    """The old process holds the link; the new one connects, and the old one is killed 2 s later.
    Per round: seconds from the kill to the new one's acceptance and to its first answer (None:
    not within 15 s)."""
    figures = []
    for _ in range(rounds):
        old = accepted_client(target)
        new = Client(target)
        time.sleep(2)
        killed = time.monotonic()
        old.kill()
        accepted = new.first("accepted", after=killed)
        answered = new.first("answer", after=killed)
        figures.append((None if accepted is None else accepted - killed,
                        None if answered is None else answered - killed))
        old.stop()
        new.stop()
    return figures


def newcomer_after_the_held_client_died(target, rounds):
    """The held client is killed and at once a newcomer of another process sends what it wants
    without asking (for 0.5 s), then goes; then the next client is authenticated. Per round: the
    newcomer was answered, the relay switched (the controller), the next client got answers it did
    not ask for (within 0.5 s after its acceptance)."""
    figures = []
    for _ in range(rounds):
        target.set_relay("0")
        held = accepted_client(target, interval=0)  # what is answered afterwards was asked by the newcomer
        held.kill()
        newcomer = subprocess.run([PYTHON, "-c", NEWCOMER, target.endpoint, json.dumps(target.intrusion), "1",
                                   "0", "0.5"], capture_output=True, text=True, timeout=30)
        answered = any(target.answer[1] in line for line in newcomer.stdout.splitlines())
        switched = target.relay() not in (None, "0")
        following = Client(target, interval=0)
        accepted = following.first("accepted", timeout=20)
        time.sleep(0.5)
        stray = following.count("answer") if accepted is not None else None
        figures.append((answered, switched, stray))
        held.stop()
        following.stop()
    return figures


def crowd_beside_the_held_client(target, processes=4, each=10, stay=1.0):
    """`processes` x `each` newcomers connect at once and ask (ZeroMQ connects a refused one
    again), staying `stay` s, while the held client asks every 100 ms. Returns (questions sent,
    answers, RESETs, descriptors before, after)."""
    held = accepted_client(target)
    before = target.descriptors()
    mark = time.monotonic()
    at = mark + 0.5
    crowd = [subprocess.Popen([PYTHON, "-c", NEWCOMER, target.endpoint, json.dumps([REQUEST]), str(each), str(at),
                               str(stay)], stdout=subprocess.DEVNULL) for _ in range(processes)]
    for newcomer in crowd:
        newcomer.wait(60)
    time.sleep(0.5)
    held.stop_asking(mark)
    settled(lambda: target.descriptors() <= before + 8, 10)
    figures = held.questions(mark) + (held.count("reset", mark), before, target.descriptors())
    held.stop()
    return figures


def silent_process(target, reconnect=None, stay=30):
    """A ZeroMQ client that never says anything, for `stay` s (connecting again `reconnect` ms after
    each close; ZeroMQ's pace by default). It runs inside the sandbox, so that its process is known
    to the program, as every process on the board is (the test's own are in another pid namespace)."""
    argv = [PYTHON, "-c", NEWCOMER, "ipc://" + target.path, "[]", "1", "0", str(stay)]
    return target.rig.sb.start_program(argv + ([str(reconnect)] if reconnect is not None else []), name="silent")


def silent_connection_first(target, rounds):
    """While no client is held, a ZeroMQ client that says nothing connects; then the real peer.
    Per round: seconds from the real peer's start to its first answer (None: not within 15 s)."""
    figures = []
    for _ in range(rounds):
        silent = silent_process(target)
        time.sleep(0.5)
        peer = Client(target)
        answered = peer.first("answer", timeout=15)
        figures.append(None if answered is None else answered - peer.started)
        peer.stop()
        silent.kill()
        time.sleep(0.2)
    return figures


def racer_beside_a_restarted_peer(target, rounds):
    """A process that never asks connects again 1 ms after each close (ZeroMQ's clients take 100 to
    200 ms) while the held client's process restarts: the old one is killed, the new one starts.
    Per round: seconds from the kill to the new one's first answer (None: not within 15 s)."""
    figures = []
    for _ in range(rounds):
        old = accepted_client(target)
        racer = silent_process(target, reconnect=1)
        time.sleep(0.5)
        killed = time.monotonic()
        old.kill()
        new = Client(target)
        answered = new.first("answer", after=killed, timeout=15)
        figures.append(None if answered is None else answered - killed)
        new.stop()
        old.stop()
        racer.kill()
        time.sleep(0.2)
    return figures


def plain_connections(path, count):
    made = []
    for _ in range(count):
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(1)
        try:
            connection.connect(path)
        except OSError:
            connection.close()
            continue
        made.append(connection)
    return made


def reopened_beside_a_silent_newcomer(target, rounds):
    """The held client asks every 100 ms; a ZeroMQ client that says nothing tries to come in;
    more plain connections than the link keeps make it open its endpoint again, which drops them
    all. Per round: seconds from the storm to the held client's next answer (None: not within 15 s)."""
    figures = []
    held = accepted_client(target)
    silent = silent_process(target, stay=20 * rounds)
    try:
        for _ in range(rounds):
            time.sleep(0.5)
            storm_at = time.monotonic()
            storm = plain_connections(target.host_path, link_connections(target.rig, target.process) + 8)
            answered = held.first("answer", after=storm_at + 0.2, timeout=15)
            figures.append(None if answered is None else answered - storm_at)
            for connection in storm:
                connection.close()
            settled(lambda: held.count("answer", time.monotonic() - 0.5) > 0, 15)
    finally:
        silent.kill()
        held.stop()
    return figures


def own_process_sockets(target, count=9000):
    """The held client's own process opens and closes `count` sockets to the link while it asks
    every 100 ms. Returns (sent, answered, descriptors before, at their peak, after)."""
    raise_own_open_file_limit(4096)
    held = accepted_client(target, flood=count)
    mark = time.monotonic()
    before = target.descriptors()
    peak = before
    while held.process.poll() is None and not held.count("flooded"):
        peak = max(peak, target.descriptors())
        time.sleep(0.05)
    time.sleep(0.5)
    held.stop_asking(mark)
    settled(lambda: target.descriptors() <= before + 8, 10)
    figures = held.questions(mark) + (before, peak, target.descriptors())
    held.stop()
    return figures


def heavy_storm(target, held, processes=6, each=256, stay=2.0):
    """`processes` x `each` ZeroMQ connections at once, each sending a frame of junk, for `stay`
    s; the held client asks every 100 ms. Returns (the program is alive, seconds from the storm's
    end to the held client's next answer, None: not within 15 s)."""
    at = time.monotonic() + 0.5
    junk = json.dumps(["x" * 100])
    storm = [subprocess.Popen([PYTHON, "-c", NEWCOMER, target.endpoint, junk, str(each), str(at), str(stay)],
                              stdout=subprocess.DEVNULL) for _ in range(processes)]
    for connections in storm:
        connections.wait(120)
    ended = time.monotonic()
    alive = target.process.poll() is None
    answered = held.first("answer", after=ended, timeout=15) if alive else None
    return alive, None if answered is None else answered - ended


def silent_greetings(target, count=40):
    """`count` plain connections each send ZeroMQ's greeting and then nothing, while the held
    client asks every 100 ms for 2 s. Returns (the link opened its endpoint again, RESETs to the
    held client, sent, answered, descriptors before, at their peak, seconds from the last greeting
    until they were back, None: not within 5 s)."""
    held = accepted_client(target)
    before = target.descriptors()
    log_mark = target.log_mark()
    mark = time.monotonic()
    greetings = []
    deadline = mark + 10
    while len(greetings) < count and time.monotonic() < deadline:
        made = plain_connections(target.host_path, 1)  # a full backlog refuses a connect: tried again
        for connection in made:
            try:
                connection.sendall(GREETING)
                greetings.append(connection)
            except OSError:
                connection.close()
        if not made:
            time.sleep(0.001)
    last = time.monotonic()
    peak = before
    while time.monotonic() - last < 5 and target.descriptors() > before + 2 or time.monotonic() - last < 0.1:
        peak = max(peak, target.descriptors())
        time.sleep(0.01)
    back_after = time.monotonic() - last if target.descriptors() <= before + 2 else None
    time.sleep(max(0.0, mark + 2 - time.monotonic()))
    held.stop_asking(mark)
    reopened = any("endpoint opened again" in line for line in target.log_texts(log_mark))
    figures = (reopened, held.count("reset", mark)) + held.questions(mark) + (before, peak, back_after)
    for connection in greetings:
        connection.close()
    held.stop()
    return figures
