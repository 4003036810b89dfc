"""The controller's four links flooded by hostile peers on the board stand-in: what the
controller holds stays bounded, the power-fail line is still acted on, and once the flood
ends every link serves a new client."""

import time

import pytest

from rig import CONTROLLER_ENDPOINTS, CONTROLLER_FRAME_BYTES, GPIO, POWER_FAIL_LINE, SMALL_QUARANTINE, RssWatch
from flood_peer import FloodPeer, flood_frame  # noqa: I100 (found through rig's path)
from sandbox.harness.waiting import wait_until

RSS_LIMIT_KIB = 64 * 1024


def acts_on_power_fail(rig, timeout=10):
    """Pulls the power-fail line low until the controller runs "sync", then sets it back."""
    syncs = len(rig.sb.commands("sync"))
    rig.sb.write_file(GPIO % POWER_FAIL_LINE + "value", "0\n")
    wait_until(lambda: len(rig.sb.commands("sync")) > syncs, timeout, "the power-fail sequence's sync")
    rig.sb.write_file(GPIO % POWER_FAIL_LINE + "value", "1\n")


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
    for path in CONTROLLER_ENDPOINTS.values():
        wait_until(lambda path=path: rig.sb.exists(path), 10, "the controller's endpoint " + path)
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
