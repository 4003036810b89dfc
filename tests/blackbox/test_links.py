"""The backend's message links and configuration reader under what peers and the
database do to them: links that cannot open, a shell resetting its link, frames
too deep or too large, text that is not UTF-8, a flood on every link, a database
that restarts, connections by the thousand to the shell's endpoint, a stray client
beside the authenticated shell and a middle end that does not read."""

import os
import resource
import socket
import struct
import subprocess
import threading
import time

import pytest
import zmq

from flood_peer import FloodPeer, flood_frame
from ipc_peer import open_pair, wire_text
from rig import (BACKEND_FRAME_BYTES, NEWCOMERS, PEER_ENDPOINTS, SHELL, SHELL_ENDPOINT, SMALL_QUARANTINE,
                 DescriptorWatch, RssWatch, Sampler, cpu_ticks, database, index_of, link_connections, mark,
                 open_descriptors, wait_frame)
from sandbox.harness.waiting import WaitTimeout, wait_until
from test_products import data_update, virtual_product, with_changes

EMPTY_CATALOGUE = {"Configuration": [{"_id": 0, "logging": {"level": "debug", "modules": ["all"]}}],
                   "FieldbusCatalog": []}
PRODUCTS = "products.json"

REQUEST = wire_text("AUTHORIZATION", "ACK_REQUESTED")
RESET = wire_text("AUTHORIZATION", "RESET")
# A historian's starting values nested 100,000 deep, and a frame one byte above the largest
# bound (the historian's).
NESTED = ('{"id":"VIRTUALPRODUCT","parameters":{"products":' + "[" * 100000 + "]" * 100000
          + '},"type":"DATA_INIT"}')
OVERSIZED = b"[" * (BACKEND_FRAME_BYTES["historian"] + 1)
RSS_LIMIT_KIB = 200 * 1024


def answered(peer, send, answer, timeout=15, what="an answer"):
    """Sends again and again until `answer` (a frame predicate) matches a frame received
    since the first send: what is sent while a link is made again may be lost."""
    before = mark(peer)

    def came():
        if any(answer(frame) for frame in peer.received()[before:]):
            return True
        send()
        return False

    wait_until(came, timeout, "%s: %s" % (peer.name, what), interval=1.0)


def answers_ping(rig):
    controller = rig.peer("controller")
    answered(controller, lambda: controller.send("SUPERVISION", "PING"),
             lambda f: f.matches("SUPERVISION", "PING_ACK"), what="PING_ACK")


def test_a_link_that_cannot_be_opened_ends_the_start(rig):
    # A folder where the maintenance shell's socket file goes: binding fails.
    rig.sb.make_dirs(SHELL_ENDPOINT)
    rig.start_database(database(EMPTY_CATALOGUE))
    rig.start_peers("controller")
    backend = rig.start_backend()
    assert backend.wait(30) == 255
    lines = rig.log_texts()
    failed = index_of(lines, "Failed to bind ZMQ server: ")
    index_of(lines, "[error] [communication] PN19CommunicationModule32InterprocessCommunicationManagerE::Initialize, "
                    "Failed to initialize maintenanceshell proxy.", failed)
    index_of(lines, "[fatal] Initialization of IPC communication failed", failed)
    assert not any("Application started!" in line for line in lines)
    assert not rig.peer("controller").received("SUPERVISION", "START_ACK")


def test_without_virtual_products_the_backend_runs_and_answers(running_rig):
    content = with_changes()
    content["collections"]["VirtualProducts"] = []
    rig = running_rig(content)
    rig.wait_log("[info] No virtual product has been created")
    controller = rig.peer("controller")
    controller.send("SUPERVISION", "PING")
    controller.wait_for("SUPERVISION", "PING_ACK")
    assert rig.backend.poll() is None
    assert rig.power_fail() == 0


def test_a_reset_from_the_shell_puts_its_link_back_to_waiting(running_rig):
    rig = running_rig(database(EMPTY_CATALOGUE))
    shell = rig.start_peers(SHELL, handshake=None)[SHELL]
    shell.send_raw(REQUEST)
    shell.wait_for("AUTHORIZATION", "ACK_ACCEPTED")
    # Authenticated: the shell's messages are handed on (and this one refused).
    shell.send("SUPERVISION", "AUTHENTICATED")
    rig.wait_log("SUPERVISION message 'AUTHENTICATED' from actor 4 dropped")

    shell.send_raw(RESET)
    rig.wait_log("[MaintenanceShell] Authentication is reset")
    shell.send("SUPERVISION", "WAITING")
    shell.send_raw(REQUEST)
    shell.wait_for("AUTHORIZATION", "ACK_ACCEPTED", count=2)
    shell.send("SUPERVISION", "AGAIN")
    rig.wait_log("SUPERVISION message 'AGAIN' from actor 4 dropped")
    # What came while the link waited for a request went no further.
    assert not any("'WAITING'" in line for line in rig.log_texts())
    assert rig.log_texts().count("[info] [communication] PN19CommunicationModule32InterprocessCommunicationManagerE"
                                 "::ProcessNewMessage, Acknowledge authorization request from maintenance shell.") == 2


def test_frames_too_deep_or_too_large_from_every_peer_cost_only_their_connection(running_rig):
    rig = running_rig(database(base=PRODUCTS))
    shell = rig.start_peers(SHELL)[SHELL]
    shell.wait_authenticated()
    rig.peer("historian").wait_for("VIRTUALPRODUCT", "DATA_INIT")
    for role in ("controller", "middleend", "historian", "maintenanceshell"):
        peer = rig.peer(role)
        before = rig.sb.log_mark()
        peer.send_raw(NESTED)
        refused = rig.wait_log("Failed to deserialize IPC message (", after=before)
        assert refused.text.endswith("nesting deeper than 64"), refused.text
        answers_ping(rig)
        peer.send_raw(OVERSIZED)
        answers_ping(rig)
    assert rig.backend.poll() is None

    # Every link works both ways again. The middle end's answer keeps its
    # parameters byte for byte, UTF-8 or not.
    middle_end = rig.peer("middleend")
    answer = {}
    answered(middle_end, lambda: middle_end.send_raw(
        b'{"id":"PRODUCTCATALOG","parameters":{"id":99,"label":"caf\xe9 \xff\xfe"},"type":"ADD"}'),
        lambda f: answer.setdefault("frame", f).id == "PRODUCTCATALOG", what="the catalogue answer")
    assert answer["frame"].data == b'{"id":"PRODUCTCATALOG","parameters":{"id":99,"label":"caf\xe9 \xff\xfe"},' \
                                   b'"type":"REJECTED"}'
    historian = rig.peer("historian")
    starting = {"products": [{"productId": 12, "channelId": 1, "serviceId": 1, "value": 1000, "status": 1}]}
    answered(historian, lambda: historian.send("VIRTUALPRODUCT", "DATA_INIT", starting), data_update(12, value=1150),
             what="DATA_UPDATE of 1000 + 150")
    answered(shell, lambda: shell.send_raw(REQUEST), lambda f: f.matches("AUTHORIZATION", "ACK_ACCEPTED"),
             what="ACK_ACCEPTED")


def test_a_database_restart_loses_no_configuration_message(running_rig):
    rig = running_rig(database(base=PRODUCTS))
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    wait_frame(historian, data_update(10), what="first DATA_UPDATE")
    rig.load_database(with_changes(virtual_products=[virtual_product(15, "TESTPRODUCT", 9)]))
    rig.database_command("stop")
    rig.database_command("start")

    # Sent once: the query it makes finds the old connection dropped and is made
    # again on a fresh one.
    before = mark(historian)
    middle_end.send("VIRTUALPRODUCT", "ADD", {"id": 15})
    wait_frame(historian, data_update(15, value=150), after=before, what="DATA_UPDATE of the added product")


def test_a_flood_on_every_link_leaves_memory_bounded_and_the_backend_answering(rig):
    rig.start_database(database(EMPTY_CATALOGUE))
    peers = {}
    for role in BACKEND_FRAME_BYTES:
        shell = role == SHELL
        peers[role] = FloodPeer(rig.sb.ipc_endpoint(SHELL_ENDPOINT if shell else PEER_ENDPOINTS[role]),
                                bind=not shell, handshake="client" if shell else "server", name=role).start()
    try:
        backend = rig.start_backend(env=SMALL_QUARANTINE)
        rig.wait_log("[info] Application started!", timeout=30)
        for peer in peers.values():
            assert peer.wait_authenticated(20) is not None, peer.name
        for role, peer in peers.items():
            peer.flood(flood_frame(BACKEND_FRAME_BYTES[role], "junk"))
        with RssWatch(rig.sb, backend) as memory:
            time.sleep(4)
            for peer in peers.values():
                peer.flood(None)
        assert memory.largest_kib < RSS_LIMIT_KIB, "resident memory during the flood: %d KiB" % memory.largest_kib

        # Once the flood ends the controller's requests are answered, and the backend
        # stops in order.
        controller = peers["controller"]
        before = controller.mark()
        controller.send_message("SUPERVISION", "PING")
        assert controller.wait_for("SUPERVISION", "PING_ACK", timeout=20, after=before) is not None
        before = controller.mark()
        controller.send_message("SUPERVISION", "POWER_FAIL")
        assert controller.wait_for("SUPERVISION", "STOP_ACK", timeout=30, after=before) is not None
        assert backend.wait(30) == 0
    finally:
        for peer in peers.values():
            peer.stop()


# ---- connections and peers that do not read ---------------------------------------------

ANALYZER = ("ANALYZER", "MODBUS", {"id": 3})  # answered to any peer, here {"success": false}
# What the tests below allow the backend (ASan build, small quarantine) at most; it holds
# 20 to 40 MiB at rest.
BOUNDED_RSS_KIB = 128 * 1024
PING_WITHIN = 2.0


def test_a_stray_client_beside_the_authenticated_shell_changes_nothing(running_rig):
    rig = running_rig(database(EMPTY_CATALOGUE))
    shell = rig.start_peers(SHELL)[SHELL]
    shell.wait_authenticated()
    before = mark(shell)

    def strays():
        # Each is refused at the door while the shell is let in.
        for _ in range(10):
            stray = open_pair(zmq.Context.instance(), rig.sb.ipc_endpoint(SHELL_ENDPOINT), False, {zmq.LINGER: 0})
            time.sleep(0.3)
            stray.close()

    thread = threading.Thread(target=strays)
    thread.start()
    asked = 0
    begin = time.monotonic()
    while time.monotonic() - begin < 4.0:
        shell.send(*ANALYZER)
        asked += 1
        time.sleep(0.1)
    thread.join()
    wait_until(lambda: len([f for f in shell.received()[before:] if f.matches("ANALYZER", "MODBUS")]) == asked, 10,
               lambda: "%d answers; received: %s" % (asked, [f.text for f in shell.received()[before:]][-5:]))
    assert not [f for f in shell.received()[before:] if f.matches("AUTHORIZATION")]
    assert not any(what in line for line in rig.log_texts()
                   for what in ("[MaintenanceShell] Client refused", "[MaintenanceShell] Client connection closed"))


class PingWatch(Sampler):
    """While the block runs, the controller peer asks "PING" every 0.25 s; `delays` holds the
    time to each "PING_ACK" (None for one not answered within 5 s)."""

    def __init__(self, controller):
        super().__init__(0.25)
        self.controller, self.delays = controller, []

    def sample(self):
        self.delays.append(ping_delay(self.controller))


def ping_delay(controller, timeout=5.0):
    """Seconds from "PING" to its "PING_ACK", None when none came within timeout."""
    count = len(controller.received("SUPERVISION", "PING_ACK"))
    begin = time.monotonic()
    controller.send("SUPERVISION", "PING")
    try:
        controller.wait_for("SUPERVISION", "PING_ACK", timeout=timeout, count=count + 1)
    except AssertionError:
        return None
    return time.monotonic() - begin


def zmtp_frame(size):
    """What a ZeroMQ PAIR client sends to open a connection (ZMTP 3.1, no security), in two
    parts: its greeting, then, once it has the server's, its READY command and one frame of
    `size` bytes (libzmq 4.3 drops at once a connection whose greeting comes in one write with
    what follows it)."""
    greeting = b"\xff" + b"\0" * 7 + b"\x01\x7f" + b"\x03\x01" + b"NULL".ljust(20, b"\0") + b"\0" * 32
    ready = b"\x05READY" + b"\x0bSocket-Type" + struct.pack(">I", 4) + b"PAIR"
    return greeting, bytes([0x04, len(ready)]) + ready + b"\x02" + struct.pack(">Q", size) + b"x" * size


def open_connections(path, count, payload, deadline):
    """Raw connections to a unix socket: as many of `count` as can be made before the monotonic
    `deadline`, each sending `payload` (see zmtp_frame()) when given (refused or reset ones are
    left)."""
    made = []
    while len(made) < count and time.monotonic() < deadline:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.settimeout(1.0)
        try:
            client.connect(path)
            if payload:
                client.sendall(payload[0])
                if not client.recv(64):
                    raise OSError("closed")
                client.sendall(payload[1])
        except OSError:
            client.close()
            time.sleep(0.001)  # the endpoint is being opened again
            continue
        made.append(client)
    return made


@pytest.mark.parametrize("payload", [None, zmtp_frame(256 * 1024)], ids=["silent", "each-a-256KiB-frame"])
def test_no_number_of_connections_to_the_shell_endpoint_ends_the_backend(rig, payload):
    # The test process holds more connections than the backend may open files.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    rig.start_database(database(EMPTY_CATALOGUE))
    rig.start_peers()
    backend = rig.start_backend(env=SMALL_QUARANTINE, nofile=(1024, 1024))
    rig.wait_log("[info] Application started!", timeout=30)
    for peer in rig.peers.values():
        peer.wait_authenticated(30)
    path = rig.sb.host_path(SHELL_ENDPOINT)
    with RssWatch(rig.sb, backend) as memory, PingWatch(rig.peer("controller")) as pings:
        begin = time.monotonic()
        clients = open_connections(path, 1100, payload, begin + 30)
        opened = time.monotonic() - begin
        time.sleep(3)
        for client in clients:
            client.close()
        time.sleep(1)
    print("connections: %d in %.1f s; resident memory at most %d KiB; PING answered in at most %.0f ms"
          % (len(clients), opened, memory.largest_kib, max(d or 99 for d in pings.delays) * 1000))
    assert backend.poll() is None, "the backend ended with %s" % backend.returncode
    assert len(clients) == 1100
    assert all(d is not None and d < PING_WITHIN for d in pings.delays), pings.delays
    assert memory.largest_kib < BOUNDED_RSS_KIB, "resident memory: %d KiB" % memory.largest_kib
    if payload is None:
        # (Connections that finish their handshake are refused at the door and closed at once.)
        rig.wait_log("Too many connections to ipc://" + SHELL_ENDPOINT + " (")

    # A shell that connects now is served at once.
    begin = time.monotonic()
    shell = rig.start_peers(SHELL)[SHELL]
    shell.wait_authenticated(3)
    shell.send(*ANALYZER)
    shell.wait_for("ANALYZER", "MODBUS", timeout=3)
    served = time.monotonic() - begin
    print("a new shell served in %.0f ms" % (served * 1000))
    assert served < 3.0
    assert ping_delay(rig.peer("controller")) < PING_WITHIN


# Sixteen clients beside the shell, each sending 64 frames of 256 KiB, then closing 3 s later.
CLIENTS_BESIDE = """
import sys, time, zmq
context = zmq.Context()
frame = b"x" * (256 * 1024)
clients = []
for _ in range(16):
    client = context.socket(zmq.PAIR)
    client.setsockopt(zmq.LINGER, 0)
    client.setsockopt(zmq.SNDHWM, 64)
    client.connect(sys.argv[1])
    clients.append(client)
for client in clients:
    for _ in range(64):
        try:
            client.send(frame, zmq.NOBLOCK, copy=False)
        except zmq.Again:
            break  # refused: nowhere to queue it
time.sleep(3)
for client in clients:
    client.close(0)
context.term()
"""


def test_clients_beside_the_shell_hold_nothing(rig):
    """Sixteen clients of another program connect beside the authenticated shell and each sends
    64 frames of 256 KiB: each is refused at the door, so none holds a frame (a client the PAIR
    socket takes and then refuses fills a queue of its own, 64 frames here, until the socket
    looks at it, and keeps what it sent after that until the endpoint closes)."""
    rig.start_database(database(EMPTY_CATALOGUE))
    rig.start_peers()
    backend = rig.start_backend(env=SMALL_QUARANTINE)
    rig.wait_log("[info] Application started!", timeout=30)
    shell = rig.start_peers(SHELL)[SHELL]
    shell.wait_authenticated()
    with RssWatch(rig.sb, backend) as memory:
        time.sleep(0.5)
        before = memory.largest_kib
        subprocess.run(["/usr/bin/python3", "-c", CLIENTS_BESIDE, rig.sb.ipc_endpoint(SHELL_ENDPOINT)], timeout=60,
                       check=True)
    grown = memory.largest_kib - before
    print("16 clients beside the shell, 64 frames of 256 KiB each: resident memory grew by %d KiB" % grown)
    assert grown < 12 * 1024, "resident memory grew by %d KiB" % grown
    shell.send(*ANALYZER)
    shell.wait_for("ANALYZER", "MODBUS", timeout=5)


def test_the_backend_raises_its_open_file_limit_to_the_hard_one(rig):
    rig.start_database(database(EMPTY_CATALOGUE))
    backend = rig.start_backend(nofile=(1024, 4096))
    rig.wait_log("[info] Application started!", timeout=30)
    limits = [line.split() for line in rig.sb.read_text("/proc/%d/limits" % backend.pid).splitlines()]
    assert next(words[3:5] for words in limits if words[:3] == ["Max", "open", "files"]) == ["4096", "4096"]
    assert not any("Failed to raise the limit of open files" in line for line in rig.log_texts())


def test_a_middle_end_that_does_not_read_holds_a_bounded_number_of_bytes(rig):
    rig.start_database(database(EMPTY_CATALOGUE))
    rig.start_peers("controller", "historian")
    # The middle end by hand: it answers the handshake, then only sends. It keeps one frame
    # of what the backend sends it; the rest stays on the backend's side.
    middle_end = open_pair(zmq.Context.instance(), rig.sb.ipc_endpoint(PEER_ENDPOINTS["middleend"]), True,
                           {zmq.LINGER: 0, zmq.RCVHWM: 1, zmq.SNDHWM: 4})
    try:
        backend = rig.start_backend(env=SMALL_QUARANTINE)
        middle_end.RCVTIMEO = 30000
        assert middle_end.recv() == REQUEST.encode()
        middle_end.send(wire_text("AUTHORIZATION", "ACK_ACCEPTED").encode())
        rig.wait_log("[info] Application started!", timeout=30)
        # Each is answered "REJECTED" (no such fieldbus) with the request's parameters.
        request = wire_text("FIELDBUSCATALOG", "ADD", {"id": 99, "pad": "x" * 250000}).encode()
        log_before = rig.log_mark()
        sent = 0
        with RssWatch(rig.sb, backend) as memory:
            begin = time.monotonic()
            while time.monotonic() - begin < 5.0:
                try:
                    middle_end.send(request, zmq.NOBLOCK)
                    sent += 1
                except zmq.Again:
                    time.sleep(0.005)
            flooded = time.monotonic() - begin
        middle_end.close(0)
        middle_end = None
        drops = [line for line in rig.log_texts(log_before)
                 if "Outgoing queue to ipc:///tmp/me-be.ipc full (" in line]
        delay = ping_delay(rig.peer("controller"))
        print("%d requests in %.1f s; resident memory at most %d KiB; %d drop lines; PING answered in %.0f ms"
              % (sent, flooded, memory.largest_kib, len(drops), (delay or 99) * 1000))
        assert memory.largest_kib < BOUNDED_RSS_KIB, "resident memory: %d KiB" % memory.largest_kib
        assert 1 <= len(drops) <= flooded + 2, drops
        assert delay is not None and delay < PING_WITHIN
        assert backend.poll() is None
    finally:
        if middle_end is not None:
            middle_end.close(0)


# ---- newcomers that ask and go, an endpoint that cannot be opened again ----------------------



def newcomers_that_ask_and_go(endpoint):
    """The newcomers, in a process of their own (as other programs)."""
    return subprocess.Popen(["/usr/bin/python3", "-c", NEWCOMERS, endpoint, REQUEST], stdout=subprocess.PIPE,
                            text=True)


def settled(predicate, timeout):
    """Whether predicate came true within timeout (the figures are told either way)."""
    try:
        return wait_until(predicate, timeout, "")
    except WaitTimeout:
        return False


def test_newcomers_that_ask_and_go_cost_the_shell_nothing_and_leave_nothing(running_rig):
    """While the backend holds its authenticated shell, which asks "ANALYZER" every 100 ms, about
    a thousand newcomers connect to the shell's endpoint, ask for authentication and go: the shell
    is never asked to start again, every request is answered, and once the newcomers stopped the
    backend soon holds no more descriptors than before (within 8)."""
    rig = running_rig(database(EMPTY_CATALOGUE))
    shell = rig.start_peers(SHELL)[SHELL]
    shell.wait_authenticated()
    backend = rig.backend
    endpoint = rig.sb.ipc_endpoint(SHELL_ENDPOINT)
    before = open_descriptors(rig, backend)
    first = mark(shell)
    asked = 0

    def answers():
        return len([f for f in shell.received()[first:] if f.matches("ANALYZER", "MODBUS")])

    with DescriptorWatch(rig, backend) as descriptors:
        newcomers = newcomers_that_ask_and_go(endpoint)
        try:
            while newcomers.poll() is None:
                shell.send(*ANALYZER)
                asked += 1
                time.sleep(0.1)
            count = int(newcomers.communicate(timeout=30)[0] or 0)
        finally:
            if newcomers.poll() is None:
                newcomers.kill()
                newcomers.wait()
        stopped = time.monotonic()
        settled(lambda: answers() >= asked, 10)
        back = settled(lambda: open_descriptors(rig, backend) <= before + 8, 20)
    resets = len([f for f in shell.received()[first:] if f.matches("AUTHORIZATION", "RESET")])
    alive = backend.poll() is None
    after = open_descriptors(rig, backend) if alive else None
    print("%d newcomers: %d of %d requests answered, %d RESETs to the shell; descriptors %d before, "
          "%d at their peak, %s %.1f s after they stopped"
          % (count, answers(), asked, resets, before, descriptors.largest, after,
             time.monotonic() - stopped))
    assert alive, "the backend ended with %s" % backend.returncode
    assert resets == 0
    assert answers() == asked
    assert back, "descriptors: %d before, %s after" % (before, after)
    assert not any("Too many connections to " in line for line in rig.log_texts())


def test_a_shell_endpoint_that_cannot_be_opened_again_is_tried_at_a_pace(running_rig):
    """More connections than it keeps reach the shell's endpoint while a folder sits in its socket
    file's place (the file was moved aside, so they still arrive): opening the endpoint again
    fails until the folder goes. Meanwhile the backend takes at most a tenth of a core, logs the
    failure at most once a second and answers the controller; once the folder goes, the shell is
    served within 3 s."""
    rig = running_rig(database(EMPTY_CATALOGUE))
    shell = rig.start_peers(SHELL)[SHELL]
    shell.wait_authenticated()
    backend = rig.backend
    path = rig.sb.host_path(SHELL_ENDPOINT)
    aside = path + ".aside"

    def ticks_in(seconds):
        begin = cpu_ticks(rig, backend)
        time.sleep(seconds)
        return cpu_ticks(rig, backend) - begin

    idle = ticks_in(3)
    log_before = rig.log_mark()
    began = time.monotonic()
    os.rename(path, aside)
    os.mkdir(path)
    failure = "Failed to reopen ZMQ endpoint ipc://" + SHELL_ENDPOINT + ": "
    try:
        clients = open_connections(aside, link_connections(rig, backend) + 8, None, time.monotonic() + 10)
        rig.wait_log(failure, after=log_before)
        failing = ticks_in(3)
        ping = ping_delay(rig.peer("controller"))
        lines = len([line for line in rig.log_texts(log_before) if failure in line])
        failed_for = time.monotonic() - began
        for client in clients:
            client.close()
    finally:
        os.rmdir(path)
    removed = time.monotonic()
    first = mark(shell)

    def served():
        if any(f.matches("ANALYZER", "MODBUS") for f in shell.received()[first:]):
            return True
        shell.send(*ANALYZER)
        return False

    wait_until(served, 15, "the shell to be served again", interval=0.1)
    served_in = time.monotonic() - removed
    print("CPU ticks of 10 ms in 3 s: %d idle, %d while the endpoint could not be opened again; %d failure lines "
          "in %.1f s; PING answered in %.0f ms; the shell served %.2f s after the folder went"
          % (idle, failing, lines, failed_for, (ping or 99) * 1000, served_in))
    assert backend.poll() is None
    assert failing <= idle + 30, "%d ticks in 3 s while failing, %d idle" % (failing, idle)
    assert lines <= failed_for + 2
    assert ping is not None and ping < PING_WITHIN
    assert served_in < 3.0
