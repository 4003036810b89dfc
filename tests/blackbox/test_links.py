"""The backend's message links and configuration reader under what peers and the
database do to them: links that cannot open, a shell resetting its link, frames
too deep or too large, text that is not UTF-8, a flood on every link, a database
that restarts."""

import time

from flood_peer import FloodPeer, flood_frame
from ipc_peer import wire_text
from rig import (BACKEND_FRAME_BYTES, PEER_ENDPOINTS, SHELL, SHELL_ENDPOINT, SMALL_QUARANTINE, RssWatch, database,
                 index_of, mark, wait_frame)
from sandbox.harness.waiting import wait_until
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
