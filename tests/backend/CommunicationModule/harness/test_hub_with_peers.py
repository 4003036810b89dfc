"""The backend's message layer against four peers in other processes.

Runs the hub harness (TARVO_HUB_HARNESS) on endpoints in a private folder, with
the controller, middle end and historian played by ipc_peer (binding, server
side of the handshake) and the maintenance shell (connecting, client side).
"""

import os
import subprocess
import tempfile
import threading

import pytest

from ipc_peer import IpcPeer
from sandbox.harness.waiting import wait_until

HARNESS = os.environ.get("TARVO_HUB_HARNESS")


class Harness:
    """The harness process; its log lines (stderr) are collected as they come."""

    def __init__(self, folder):
        self.lines = []
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [HARNESS, folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace"
        )
        threading.Thread(target=self._read, args=(self.process.stderr,), daemon=True).start()
        ready = self.process.stdout.readline().strip()
        assert ready == "READY", "harness did not start: %r %s" % (ready, self.log())

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_log(self, fragment, timeout=15.0):
        return wait_until(lambda: any(fragment in line for line in self.log()), timeout,
                          lambda: "a log line with %r; log:\n%s" % (fragment, "\n".join(self.log())))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)


ROLES = ("controller", "middleend", "historian", "maintenanceshell")


@pytest.fixture
def folder():
    if not HARNESS:
        pytest.skip("TARVO_HUB_HARNESS not set (run through CTest)")
    path = tempfile.mkdtemp(prefix="tarvo-hub-")
    yield path
    for name in os.listdir(path):
        os.unlink(os.path.join(path, name))
    os.rmdir(path)


@pytest.fixture
def started():
    """start(folder, manual=()) -> (harness, peers); peers in `manual` do no handshake."""
    made = []

    def start(folder, manual=()):
        peers = {}
        for role in ROLES:
            options = {"handshake": None} if role in manual else {}
            peers[role] = IpcPeer.for_role(role, folder, **options).start()
        made.extend(peers.values())
        harness = Harness(folder)
        made.append(harness)
        return harness, peers

    yield start
    for item in reversed(made):
        item.stop()


def texts(frames):
    return [f.text for f in frames]


def test_handshake_dispatch_answers_and_orderly_stop(folder, started):
    harness, peers = started(folder)
    controller = peers["controller"]
    for peer in peers.values():
        peer.wait_authenticated()

    # Exact handshake frames; START_ACK waited in the buffer until the acceptance.
    controller.wait_for("SUPERVISION", "START_ACK")
    assert texts(controller.frames()[:3]) == [
        '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"}',
        '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_ACCEPTED"}',
        '{"id":"SUPERVISION","parameters":{},"type":"START_ACK"}',
    ]
    peers["maintenanceshell"].wait_for("AUTHORIZATION", "ACK_ACCEPTED")
    assert texts(peers["maintenanceshell"].frames()[:2]) == [
        '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"}',
        '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_ACCEPTED"}',
    ]
    harness.wait_log("Acknowledge authorization request from maintenance shell.")

    # Controller link.
    controller.send("SUPERVISION", "PING")
    controller.wait_for("SUPERVISION", "PING_ACK")
    controller.send("SUPERVISION", "REBOOT")
    controller.send_raw('{"id":"SUPERVISION", broken')
    controller.send("SUPERVISION", "PING")
    controller.wait_for("SUPERVISION", "PING_ACK", count=2)
    harness.wait_log("Message Type not yet handled")
    harness.wait_log("[Controller] Failed to deserialize received message.")
    assert [f.type for f in controller.received("SUPERVISION")] == ["START_ACK", "PING_ACK", "PING_ACK"]

    # Dispatch to the sender's link; a handler that throws does not stop the hub.
    historian = peers["historian"]
    historian.send("KIND", "READ", {"value": "not a number"})
    historian.send("ECHO", "HELLO", {"n": 1})
    echo = historian.wait_for("ECHO", "HELLO")
    assert echo.parameters == {"n": 1}
    harness.wait_log("Handler of client 'Kind' failed on message 'KIND'/'READ' from actor 5: "
                     "get_value< integer > called on string Value")
    historian.send("KIND", "READ", {"value": 7})
    assert historian.wait_for("KIND", "VALUE").parameters == {"value": 7}
    peers["maintenanceshell"].send("ECHO", "SHELL")
    peers["maintenanceshell"].wait_for("ECHO", "SHELL")

    # A power fail from another link is dropped; the backend keeps running.
    peers["middleend"].send("SUPERVISION", "POWER_FAIL")
    harness.wait_log("SUPERVISION message 'POWER_FAIL' from actor 3 dropped")
    peers["middleend"].send("ECHO", "ALIVE")
    peers["middleend"].wait_for("ECHO", "ALIVE")
    assert harness.process.poll() is None

    # Power fail from the controller: STOP_ACK, then the process stops in order and
    # every link's closing RESET reaches its peer.
    controller.send("SUPERVISION", "POWER_FAIL")
    stop = controller.wait_for("SUPERVISION", "STOP_ACK")
    assert harness.process.wait(10) == 0
    controller.wait_for("AUTHORIZATION", "RESET", after=stop)
    for role in ("middleend", "historian", "maintenanceshell"):
        peers[role].wait_for("AUTHORIZATION", "RESET")


def test_messages_for_a_peer_not_yet_authenticated_wait_ten_at_most(folder, started):
    harness, peers = started(folder, manual=("middleend",))
    controller, middle_end = peers["controller"], peers["middleend"]
    controller.wait_authenticated()
    middle_end.wait_for("AUTHORIZATION", "ACK_REQUESTED")

    # Eleven messages for the middle end before it answers: the oldest is dropped.
    for n in range(1, 12):
        controller.send("RELAY", "M%d" % n, {"to": 3})
    harness.wait_log("[MiddleEnd] Removed oldest buffered message.")
    assert middle_end.quiet(0.3, "RELAY")

    middle_end.send_raw('{"id":"AUTHORIZATION","parameters":{},"type":"ACK_ACCEPTED"}')
    middle_end.wait_for("RELAY", count=10)
    assert middle_end.quiet(0.3, "RELAY")
    assert [f.type for f in middle_end.received("RELAY")] == ["M%d" % n for n in range(2, 12)]
    assert sum("Removed oldest buffered message." in line for line in harness.log()) == 1

    # A reset from the peer: the hub asks again on its next pass.
    middle_end.send_raw('{"id":"AUTHORIZATION","parameters":{},"type":"RESET"}')
    middle_end.wait_for("AUTHORIZATION", "ACK_REQUESTED", count=2)


def echoed(peer, label, timeout=15):
    """Sends "ECHO" until one comes back: what is sent while a link is made again may be lost."""
    def answered():
        if peer.received("ECHO", label):
            return True
        peer.send("ECHO", label)
        return False

    wait_until(answered, timeout, "%s: an answered ECHO" % peer.name, interval=0.5)


def test_a_shell_that_reconnects_at_once_is_answered_each_time(folder, started):
    # A PAIR socket refuses a client that connects while it still holds the one
    # that just left: the link notices, binds again and prompts the client.
    harness, peers = started(folder)
    shell = peers["maintenanceshell"]
    shell.wait_authenticated()
    shells = []
    try:
        for attempt in range(5):
            shell.stop()
            shell = IpcPeer.for_role("maintenanceshell", folder, name="shell-%d" % attempt).start()
            shells.append(shell)
            shell.wait_authenticated(10)
            shell.send("ECHO", "AGAIN")
            shell.wait_for("ECHO", "AGAIN")
    finally:
        for made in shells:
            made.stop()
    assert harness.process.poll() is None


def test_a_frame_beyond_the_size_bound_costs_only_its_connection(folder, started):
    harness, peers = started(folder)
    for peer in peers.values():
        peer.wait_authenticated()
    # ZeroMQ closes the connection for good; the link makes it again.
    peers["middleend"].send_raw(b"[" * (8 * 1024 * 1024 + 1))
    echoed(peers["middleend"], "AFTER")
    controller = peers["controller"]
    controller.send("SUPERVISION", "PING")
    controller.wait_for("SUPERVISION", "PING_ACK")
