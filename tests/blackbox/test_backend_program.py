"""The backend program from start to stop, on the board stand-in."""

import os

from rig import database, index_of

SERIALBUS_LESS = {"Configuration": [{"_id": 0, "logging": {"level": "debug", "modules": ["all"]}}]}


def start_lines(rig):
    uid = str(os.getuid())
    lines = rig.log_texts()
    first = index_of(lines, "[info] [Log] Logger::initialize Program started by User " + uid)
    version = index_of(lines, "/backend - version 1.8.7", first)
    index_of(lines, "[info] Application starting...", version)
    return lines


def test_without_database_start_fails_with_255_and_opens_no_link(rig):
    backend = rig.start_backend()
    assert backend.wait(30) == 255
    lines = start_lines(rig)
    index_of(lines, "[fatal] Initialization of Configuration Module failed")
    assert not any(name.endswith(".ipc") for name in rig.sb.listdir("/tmp"))


def test_empty_fieldbus_catalogue_runs_until_power_fail(rig):
    rig.start_database(database(dict(SERIALBUS_LESS, FieldbusCatalog=[])))
    rig.start_peers()
    rig.start_backend()
    controller = rig.peer("controller")
    rig.wait_log("No fieldbuses available in catalog configuration!")
    controller.wait_authenticated()
    controller.wait_for("SUPERVISION", "START_ACK")

    controller.send("SUPERVISION", "PING")
    controller.wait_for("SUPERVISION", "PING_ACK")
    assert rig.backend.poll() is None

    assert rig.power_fail() == 0
    lines = start_lines(rig)
    started = index_of(lines, "[info] Application started!")
    stopping = index_of(lines, "[info] Application stopping...", started)
    stopped = index_of(lines, "[info] Application stopped", stopping)
    assert not any("Application" in line for line in lines[stopped + 1:])
    # The maintenance-shell link is bound by the backend, open to its group only.
    status = rig.sb.stat("/tmp/be-ms.ipc")
    assert status["is_socket"] and status["mode"] == 0o660
    # Each link said goodbye.
    for role in ("controller", "middleend", "historian"):
        rig.peer(role).wait_for("AUTHORIZATION", "RESET")


def test_unreadable_fieldbus_catalogue_stops_at_once_without_start_report(rig):
    rig.start_database(database(SERIALBUS_LESS, failures={"FieldbusCatalog": "catalogue unreadable"}))
    rig.start_peers("controller")
    backend = rig.start_backend()
    assert backend.wait(30) == 0
    lines = start_lines(rig)
    failed = index_of(lines, "[error] Initialization of fieldbus server failed")
    started = index_of(lines, "[info] Application started!", failed)
    stopping = index_of(lines, "[info] Application stopping...", started)
    index_of(lines, "[info] Application stopped", stopping)
    assert not rig.peer("controller").received("SUPERVISION", "START_ACK")


def test_catalogued_drivers_are_loaded_refused_or_missing(rig):
    catalogue = [
        {"_id": 1, "name": "TESTBUS", "settings": {}},
        {"_id": 2, "name": "OLDBUS", "settings": {}},
        {"_id": 3, "name": "NOSUCHBUS", "settings": {}},
        {"_id": 4, "name": "../../tmp/evil", "settings": {}},
    ]
    rig.start_database(database(dict(SERIALBUS_LESS, FieldbusCatalog=catalogue)))
    rig.start_peers()
    rig.start_backend()
    rig.wait_log("[info] Application started!")

    lines = rig.log_texts()
    index_of(lines, "Extension loaded: TESTBUS")
    index_of(lines, "Driver 'TESTBUS' initialized successfully!")
    index_of(lines, "Driver 'TESTBUS' activated successfully!")
    index_of(lines, "Extension is not compatible")
    index_of(lines, "Failed to load the extension OLDBUS")
    index_of(lines, "Failed to load the extension NOSUCHBUS")
    index_of(lines, "Extension name '../../tmp/evil' refused")
    assert not any("Driver 'OLDBUS' initialized" in line for line in lines)

    controller = rig.peer("controller")
    controller.send("SUPERVISION", "PING")
    controller.wait_for("SUPERVISION", "PING_ACK")
    assert rig.power_fail() == 0
