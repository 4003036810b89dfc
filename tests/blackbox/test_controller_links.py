"""The controller's four links flooded by hostile peers on the board stand-in: what the
controller holds stays bounded, the power-fail line is still acted on, and once the flood
ends every link serves a new client."""

import resource
import socket
import threading
import time

import pytest
import zmq

from rig import CONTROLLER_ENDPOINTS, CONTROLLER_FRAME_BYTES, GPIO, POWER_FAIL_LINE, SMALL_QUARANTINE, RssWatch
from flood_peer import FloodPeer, flood_frame  # noqa: I100 (found through rig's path)
from sandbox.harness.waiting import wait_until

RSS_LIMIT_KIB = 64 * 1024


def acts_on_power_fail(rig, timeout=10):
    """Pulls the power-fail line low until the controller runs "sync", then sets it back;
    returns the seconds it took."""
    syncs = len(rig.sb.commands("sync"))
    start = time.monotonic()
    rig.sb.write_file(GPIO % POWER_FAIL_LINE + "value", "0\n")
    wait_until(lambda: len(rig.sb.commands("sync")) > syncs, timeout, "the power-fail sequence's sync")
    took = time.monotonic() - start
    rig.sb.write_file(GPIO % POWER_FAIL_LINE + "value", "1\n")
    return took


def wait_endpoints(rig):
    for path in CONTROLLER_ENDPOINTS.values():
        wait_until(lambda path=path: rig.sb.exists(path), 10, "the controller's endpoint " + path)


def served(rig, role, timeout=20):
    """A new client on the link: authenticated, and its "CPU_TEMP" answered."""
    client = FloodPeer(rig.sb.ipc_endpoint(CONTROLLER_ENDPOINTS[role]), bind=False, handshake="client",
                       name="new-" + role).start()
    try:
        def answered():
            if client.wait_authenticated(1) is None:
                return False
            mark = client.mark()
            client.send_message("SUPERVISION", "CPU_TEMP")
            return client.wait_for("SUPERVISION", "CPU_TEMP", timeout=1, after=mark) is not None

        wait_until(answered, timeout, "%s: a new client served" % role)
    finally:
        client.stop()


@pytest.mark.parametrize("content", ["junk", "empties", "oversize"])
def test_a_flood_on_every_link_leaves_memory_bounded_and_the_board_served(controller_rig, content):
    rig = controller_rig()
    controller = rig.start_controller(env=SMALL_QUARANTINE)
    wait_endpoints(rig)
    peers = {role: FloodPeer(rig.sb.ipc_endpoint(path), bind=False, handshake="client", name=role).start()
             for role, path in CONTROLLER_ENDPOINTS.items()}
    try:
        for peer in peers.values():
            assert peer.wait_authenticated(15) is not None, peer.name
        for peer in peers.values():
            peer.flood(flood_frame(CONTROLLER_FRAME_BYTES, content))
        with RssWatch(rig.sb, controller) as memory:
            time.sleep(4)
            acts_on_power_fail(rig)
            time.sleep(1)
        assert memory.largest_kib < RSS_LIMIT_KIB, "resident memory during the flood: %d KiB" % memory.largest_kib
    finally:
        for peer in peers.values():
            peer.stop()

    acts_on_power_fail(rig)
    for role in CONTROLLER_ENDPOINTS:
        served(rig, role)
    assert controller.poll() is None


def test_a_newcomer_leaves_the_held_client_alone(controller_rig):
    """A stray client that connects, stays 0.3 s and closes, ten times, while the backend's
    link is authenticated and asks "CPU_TEMP" every 100 ms for 4 s: the held client is never
    asked to authenticate again and every request is answered."""
    rig = controller_rig()
    rig.start_controller()
    wait_endpoints(rig)
    endpoint = rig.sb.ipc_endpoint(CONTROLLER_ENDPOINTS["backend"])
    with FloodPeer(endpoint, bind=False, handshake="client", name="backend") as held:
        assert held.wait_authenticated(15) is not None
        mark = held.mark()

        def strays():
            context = zmq.Context()
            try:
                for _ in range(10):
                    stray = context.socket(zmq.PAIR)
                    stray.connect(endpoint)
                    time.sleep(0.3)
                    stray.close(0)
                    time.sleep(0.1)
            finally:
                context.term()

        thread = threading.Thread(target=strays, daemon=True)
        thread.start()
        for _ in range(40):
            held.send_message("SUPERVISION", "CPU_TEMP")
            time.sleep(0.1)
        thread.join(10)
        wait_until(lambda: held.count("SUPERVISION", "CPU_TEMP", after=mark) >= 40, 5, "40 answers")
        assert held.count("AUTHORIZATION", "RESET", after=mark) == 0


def raise_own_open_file_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip("this process may open %d files, the test needs %d" % (hard, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def storm_connections(path, endpoint, count, kind):
    """`count` connections to the socket file at `path`: plain ones ("plain"), or ZeroMQ
    clients that each send one frame at the link's bound and connect again whenever they
    are dropped ("zeromq"). Returns what to close."""
    if kind == "zeromq":
        # A context takes about a thousand sockets.
        contexts = [zmq.Context() for _ in range((count + 499) // 500)]
        frame = flood_frame(CONTROLLER_FRAME_BYTES, "junk")
        sockets = []
        for index in range(count):
            client = contexts[index // 500].socket(zmq.PAIR)
            client.setsockopt(zmq.LINGER, 0)
            client.connect(endpoint)
            client.send(frame, zmq.NOBLOCK)
            sockets.append(client)

        def close():
            for client in sockets:
                client.close(0)
            for context in contexts:
                context.term()
        return close
    plain = []
    deadline = time.monotonic() + 10
    while len(plain) < count and time.monotonic() < deadline:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.settimeout(1)
        try:
            connection.connect(path)
        except OSError:  # its backlog is full, or the endpoint is being opened again
            connection.close()
            time.sleep(0.001)
            continue
        plain.append(connection)

    def close():
        for connection in plain:
            connection.close()
    return close


def test_the_controller_raises_its_open_file_limit_to_the_hard_one(controller_rig):
    rig = controller_rig()
    controller = rig.start_controller(nofile=(1024, 4096))
    wait_endpoints(rig)
    limits = [line.split() for line in rig.sb.read_text("/proc/%d/limits" % controller.pid).splitlines()]
    assert next(words[3:5] for words in limits if words[:3] == ["Max", "open", "files"]) == ["4096", "4096"]


@pytest.mark.parametrize("kind", ["plain", "zeromq"])
def test_a_connection_storm_leaves_the_controller_alive_and_serving(controller_rig, kind):
    """1,100 connections to one link, the controller started with the usual soft limit of
    1,024 open files and a hard one no higher: it keeps a few connections a link, acts on a
    power failure within a second throughout, holds little memory, and once the storm is
    over a new client is served within 3 s."""
    raise_own_open_file_limit(3 * 1100 + 256)
    rig = controller_rig()
    controller = rig.start_controller(level="warning", env=SMALL_QUARANTINE, nofile=(1024, 1024))
    wait_endpoints(rig)
    role = "middleend"
    path = CONTROLLER_ENDPOINTS[role]
    with RssWatch(rig.sb, controller) as memory:
        close = storm_connections(rig.sb.host_path(path), rig.sb.ipc_endpoint(path), 1100, kind)
        try:
            during = [acts_on_power_fail(rig) for _ in range(3)]
            assert controller.poll() is None
        finally:
            close()
        time.sleep(0.5)
        after = acts_on_power_fail(rig)
        ended = time.monotonic()
        served(rig, role, timeout=3)
        print("storm of %s connections: power fail acted on in %s s during, %.3f s after; a new client "
              "served %.3f s after the storm; largest resident memory %d KiB"
              % (kind, ", ".join("%.3f" % t for t in during), after, time.monotonic() - ended, memory.largest_kib))
    assert max(during + [after]) < 1.0
    assert memory.largest_kib < RSS_LIMIT_KIB, "resident memory during the storm: %d KiB" % memory.largest_kib
    assert rig.wait_log("Too many connections to ")
    assert controller.poll() is None


def test_junk_a_departed_sender_left_is_drained_in_a_few_ticks(controller_rig):
    """3,000 one-byte frames that are no message, sent by a peer that then went: the next
    client is authenticated within seconds (at one frame a tick it took minutes)."""
    rig = controller_rig()
    rig.start_controller()
    wait_endpoints(rig)
    endpoint = rig.sb.ipc_endpoint(CONTROLLER_ENDPOINTS["historian"])
    context = zmq.Context()
    try:
        sender = context.socket(zmq.PAIR)
        sender.setsockopt(zmq.SNDHWM, 4000)
        sender.setsockopt(zmq.SNDTIMEO, 10000)
        sender.setsockopt(zmq.LINGER, 10000)
        sender.connect(endpoint)
        for _ in range(3000):
            sender.send(b"x")
        sender.close()
    finally:
        context.term()  # returns once every frame went out
    sent = time.monotonic()
    with FloodPeer(endpoint, bind=False, handshake="client", name="historian") as client:
        assert client.wait_authenticated(10) is not None
        print("authenticated %.3f s after 3,000 junk frames were sent" % (time.monotonic() - sent))
