"""The controller's four links flooded by hostile peers on the board stand-in: what the
controller holds stays bounded, the power-fail line is still acted on, and once the flood
ends every link serves a new client. Newcomers beside a held client cost it nothing, and a
link whose endpoint cannot be opened again waits without spinning."""

import os
import resource
import socket
import subprocess
import sys
import threading
import time

import pytest
import zmq

from rig import (CONTROLLER_ENDPOINTS, CONTROLLER_FRAME_BYTES, GPIO, NEWCOMERS, POWER_FAIL_LINE, SMALL_QUARANTINE,
                 DescriptorWatch, RssWatch, cpu_ticks, link_connections, open_descriptors)
from flood_peer import REQUEST, FloodPeer, flood_frame  # noqa: I100 (found through rig's path)
from sandbox.harness.waiting import WaitTimeout, wait_until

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
    if kind == "plain":
        # (ZeroMQ clients are refused at the door and closed at once: they never pile up.)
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


def settled(predicate, timeout):
    """Whether predicate came true within timeout (the figures are told either way)."""
    try:
        return wait_until(predicate, timeout, "")
    except WaitTimeout:
        return False


def test_newcomers_that_ask_and_go_cost_the_held_client_nothing_and_leave_nothing(controller_rig):
    """While the backend's link holds its client, which asks "CPU_TEMP" every 100 ms, about a
    thousand newcomers connect, ask for authentication and go: the held client is never asked to
    start again, every request is answered, and once the newcomers stopped the controller soon
    holds no more descriptors than before (within 8)."""
    rig = controller_rig()
    controller = rig.start_controller()
    wait_endpoints(rig)
    endpoint = rig.sb.ipc_endpoint(CONTROLLER_ENDPOINTS["backend"])
    with FloodPeer(endpoint, bind=False, handshake="client", name="backend") as held:
        assert held.wait_authenticated(15) is not None
        before = open_descriptors(rig, controller)
        mark = held.mark()
        newcomers = subprocess.Popen([sys.executable, "-c", NEWCOMERS, endpoint, REQUEST.decode()],
                                     stdout=subprocess.PIPE, text=True)
        asked = 0
        with DescriptorWatch(rig, controller) as descriptors:
            try:
                while newcomers.poll() is None:
                    held.send_message("SUPERVISION", "CPU_TEMP")
                    asked += 1
                    time.sleep(0.1)
            finally:
                came = newcomers.communicate(timeout=30)[0].strip()
            stopped = time.monotonic()

            def answered():
                return held.count("SUPERVISION", "CPU_TEMP", after=mark)

            settled(lambda: answered() >= asked, 10)
            back = settled(lambda: open_descriptors(rig, controller) <= before + 8, 20)
        resets = held.count("AUTHORIZATION", "RESET", after=mark)
        alive = controller.poll() is None
        after = open_descriptors(rig, controller) if alive else None
        print("%s newcomers: %d of %d requests answered, %d RESETs to the held client; descriptors %d before, "
              "%d at their peak, %s %.1f s after they stopped" % (came, answered(), asked, resets,
                                                                  before, descriptors.largest, after,
                                                                  time.monotonic() - stopped))
        assert alive
        assert resets == 0
        assert answered() == asked
        assert back, "descriptors: %d before, %s after" % (before, after)


def test_a_link_whose_endpoint_cannot_be_opened_again_waits_without_spinning(controller_rig):
    """The backend's link takes more connections than it keeps while a folder holds its socket
    file's place (the file moved aside, so the connections still arrive): the controller takes
    little processor time while the endpoint cannot be opened again, the middle end's link is
    served meanwhile, and once the folder goes the link's client is served again within 3 s."""
    rig = controller_rig()
    controller = rig.start_controller()
    wait_endpoints(rig)
    path, aside = CONTROLLER_ENDPOINTS["backend"], "/tmp/ct-be-aside.ipc"
    held = FloodPeer(rig.sb.ipc_endpoint(path), bind=False, handshake="client", name="backend").start()
    other = FloodPeer(rig.sb.ipc_endpoint(CONTROLLER_ENDPOINTS["middleend"]), bind=False, handshake="client",
                      name="middleend").start()
    storm = []
    try:
        assert held.wait_authenticated(15) is not None
        assert other.wait_authenticated(15) is not None
        idle = cpu_ticks(rig, controller)
        time.sleep(3)
        idle = cpu_ticks(rig, controller) - idle
        os.rename(rig.sb.host_path(path), rig.sb.host_path(aside))
        rig.sb.make_dirs(path)
        mark = rig.sb.log_mark()
        # More than the link keeps: the last ones find the endpoint closed.
        storm = []
        for _ in range(link_connections(rig, controller) + 8):
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            storm.append(connection)
            try:
                connection.connect(rig.sb.host_path(aside))
            except OSError:
                break
        rig.wait_log("Failed to reopen ZMQ endpoint ", after=mark)
        spent = cpu_ticks(rig, controller)
        time.sleep(3)
        spent = cpu_ticks(rig, controller) - spent
        other_mark = other.mark()
        other.send_message("SUPERVISION", "CPU_TEMP")
        other_answered = other.wait_for("SUPERVISION", "CPU_TEMP", timeout=5, after=other_mark) is not None
        held_mark = held.mark()
        rig.sb.remove(path)
        removed = time.monotonic()

        def served_again():
            if held.count("AUTHORIZATION", "ACK_ACCEPTED", after=held_mark) == 0:
                return False
            mark = held.mark()
            held.send_message("SUPERVISION", "CPU_TEMP")
            return held.wait_for("SUPERVISION", "CPU_TEMP", timeout=0.5, after=mark) is not None

        back = settled(served_again, 10)
        took = time.monotonic() - removed
        print("controller ticks in 3 s: %d idle, %d while the endpoint could not be opened again; the client served "
              "%s" % (idle, spent, "%.2f s after the folder went" % took if back else "not within 10 s"))
        assert spent <= 30, "a tenth of a core over 3 s is 30 ticks"
        assert other_answered
        assert back and took < 3
        assert controller.poll() is None
    finally:
        held.stop()
        other.stop()
        for connection in storm:
            connection.close()
