"""The controller's on-board I/O on the board stand-in: the test process plays the backend on
the controller's link; the init scripts start nothing."""

import os
import time

import pytest

from rig import (ANALOG_OUTPUT, CONVERTER, COUNTER_INPUT_1, GPIO, POWER_FAIL_LINE, PYTHON, RELAY, REPO,
                 STATUS_INPUT_1, STATUS_INPUT_2, build_dir, controller_board, mark, read_records, wait_frame)
from sandbox.harness.waiting import wait_until

MANAGER = "[io] PN8IoModule9IoManagerE::"


def reports(peer, msg_type, after=0):
    return [f for f in peer.received("IO", msg_type)[after:]]


def test_start_lines_and_the_outputs_set_at_start(controller_rig):
    rig = controller_rig()
    rig.start_controller()
    program = os.path.join(build_dir(), "bin", "controller")
    rig.wait_log("[error] %s - version 1.8.7" % program)
    rig.wait_log("[error] Application starting...")
    wait_until(lambda: rig.sb.read_text(ANALOG_OUTPUT + "all_out_mv") == "0.000000", 20, "the output at 0 V")
    files = {path: rig.sb.read_text(path) for path in (
        GPIO % 24 + "edge", GPIO % 24 + "active_low", GPIO % RELAY + "edge", GPIO % RELAY + "active_low",
        GPIO % RELAY + "value", ANALOG_OUTPUT + "gain", ANALOG_OUTPUT + "vref", ANALOG_OUTPUT + "pull_down")}
    assert files == {GPIO % 24 + "edge": "both", GPIO % 24 + "active_low": "0", GPIO % RELAY + "edge": "both",
                     GPIO % RELAY + "active_low": "0", GPIO % RELAY + "value": "0", ANALOG_OUTPUT + "gain": "1",
                     ANALOG_OUTPUT + "vref": "vref", ANALOG_OUTPUT + "pull_down": "none"}
    # The COM1 line is reported to the middle end once, and then only when it changes.
    middleend = rig.connect("middleend")
    middleend.wait_for("SETUP", "ON")
    assert rig.sb.read_text(GPIO % 234 + "edge") == "both"
    assert middleend.quiet(1.0, "SETUP")
    rig.sb.write_file(GPIO % 234 + "value", "0\n")
    assert middleend.wait_for("SETUP", "OFF").parameters == {"value": False}
    assert rig.controller.poll() is None


def test_status_input_is_reported_at_once_then_as_heartbeat_and_on_change(controller_rig):
    rig = controller_rig(board=controller_board(status_inputs=(1, 0)))
    rig.start_controller()
    backend = rig.connect("backend")
    backend.wait_authenticated()
    backend.send("IO", "IOREGBI1")
    first = backend.wait_for("IO", "IOUPDBI1")
    assert first.parameters == {"value": True}
    assert rig.sb.read_text(COUNTER_INPUT_1 + "mode") == "gpio"
    assert rig.sb.read_text(GPIO % STATUS_INPUT_1 + "active_low") == "1"
    # Unchanged, it comes back as a heartbeat every seventh 50 ms read, not on every read.
    heartbeats = backend.wait_for("IO", "IOUPDBI1", count=4, timeout=20)
    spent = heartbeats.time - first.time
    assert len(reports(backend, "IOUPDBI1")) <= 2 + spent / 0.35
    assert all(f.parameters == {"value": True} for f in reports(backend, "IOUPDBI1"))
    before = mark(backend)
    rig.sb.write_file(GPIO % STATUS_INPUT_1 + "value", "0\n")
    wait_frame(backend, lambda f: f.type == "IOUPDBI1" and f.parameters == {"value": False}, after=before)
    # The other input stays unread until it is registered.
    assert not reports(backend, "IOUPDBI2")
    backend.send("IO", "IOREGBI2")
    assert backend.wait_for("IO", "IOUPDBI2").parameters == {"value": False}
    assert rig.sb.read_text(GPIO % STATUS_INPUT_2 + "active_low") == "1"


def test_pulse_counter_reports_increments(controller_rig):
    rig = controller_rig(board=controller_board(counts=(57, 0)))
    rig.start_controller()
    backend = rig.connect("backend")
    backend.send("IO", "IOREGCI1")
    assert backend.wait_for("IO", "IOUPDCI1").parameters == {"value": "0"}  # reset at activation
    assert rig.sb.read_text(GPIO % STATUS_INPUT_1 + "edge") == "none"
    assert (rig.sb.read_text(COUNTER_INPUT_1 + "mode"), rig.sb.read_text(COUNTER_INPUT_1 + "threshold")) == \
        ("counter", "1")
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "3\n")
    wait_frame(backend, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "3"})
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "10\n")
    wait_frame(backend, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "7"})
    total = sum(int(f.parameters["value"]) for f in reports(backend, "IOUPDCI1"))
    assert total == 10  # every pulse once: increments and zero heartbeats


def delivered_increments(frames):
    """The counter increments a backend takes in: the real one drops every message that comes
    while its link is not authenticated (before "ACK_ACCEPTED", after a "RESET")."""
    authenticated, increments = False, []
    for frame in frames:
        if frame.direction != "in":
            continue
        if frame.matches("AUTHORIZATION", "ACK_ACCEPTED"):
            authenticated = True
        elif frame.matches("AUTHORIZATION", "RESET"):
            authenticated = False
        elif authenticated and frame.matches("IO", "IOUPDCI1") and frame.parameters["value"] != "NAN":
            increments.append(int(frame.parameters["value"]))
    return increments


def wait_total(backends, total, what):
    """Waits until the increments the backends (lists of frames) took in sum to total; returns them."""
    def summed():
        increments = [delivered_increments(frames()) for frames in backends]
        return increments if sum(map(sum, increments)) == total else None

    return wait_until(summed, 20, lambda: "the backends to receive %d pulses %s; they took %s; the last one's "
                      "first frames: %s" % (total, what, [delivered_increments(frames()) for frames in backends],
                                            [(f.direction, f.text) for f in backends[-1]()[:6]]))


@pytest.mark.parametrize("leaving", ["closes politely", "vanishes"])
def test_pulses_counted_while_the_backend_is_away_go_to_the_next_backend(controller_rig, leaving):
    rig = controller_rig()
    rig.start_controller(level="debug", modules=("communication", "io"))
    if leaving == "vanishes":
        # A backend process killed with its link open: no "RESET" reaches the controller.
        record = os.path.join(rig.workdir, "backend-killed.jsonl")
        first = rig.sb.start_program([PYTHON, os.path.join(REPO, "sandbox", "peers", "ipc_peer.py"),
                                      "--endpoint", "ipc:///tmp/ct-be.ipc", "--connect", "--handshake", "client",
                                      "--allow-system-endpoints", "--role", "backend", "--send", "IO/IOREGCI1",
                                      "--record", record], name="backend")
        first_frames = lambda: read_records(record)  # noqa: E731
    else:
        peer = rig.connect("backend")
        peer.send("IO", "IOREGCI1")
        first_frames = peer.frames
    wait_until(lambda: any(f.matches("IO", "IOUPDCI1") for f in first_frames()), 20, "the activation report")
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "3\n")
    wait_total([first_frames], 3, "before it goes")

    if leaving == "vanishes":
        gone = rig.sb.log_mark()
        first.kill()
        first.wait(10)
        rig.wait_log("[Backend] Client connection closed", after=gone)
    else:
        peer.send("AUTHORIZATION", "RESET", hold=False)  # as the backend's link does on close
        peer.flush()
        peer.stop()
        rig.wait_log("[Backend] Authentication is reset")
    # Counted while no backend is there, for longer than a link's hold-back buffer of ten
    # messages lasts (3.5 s of heartbeats).
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "53\n")
    time.sleep(2.5)
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "103\n")
    time.sleep(2.5)

    second = rig.connect("backend")
    second.wait_authenticated()
    mark_log = rig.sb.log_mark()
    second.send("IO", "IOREGCI1")
    rig.wait_log("[error] " + MANAGER + "ActivateIo, IO 0 already active.", after=mark_log)
    wait_total([first_frames, second.frames], 103, "once the new one is there")
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "108\n")
    before = mark(second)
    wait_frame(second, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "5"}, after=before)
    second.wait_for("IO", "IOUPDCI1", count=3, after=second.received()[-1])  # heartbeats follow
    increments = [delivered_increments(first_frames()), delivered_increments(second.frames())]
    assert sum(map(sum, increments)) == 108, increments


def test_board_files_longer_than_a_page_are_failed_reads(controller_rig):
    rig = controller_rig()
    rig.start_converter({"0xb080": "2.345"})
    rig.start_controller()
    backend = rig.connect("backend")
    backend.send("IO", "IOREGCI1")
    backend.send("IO", "IOREGAIIN1")
    backend.wait_for("IO", "IOUPDCI1")
    backend.wait_for("IO", "IOUPDAIIN1")
    before = mark(backend)
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "0" * (20 * 1024 * 1024) + "7")
    rig.set_converter("0xb080", "9" * 5000)
    rig.wait_log("[error] [io] PN8IoModule11TickCounterE::ReadValue, Failed to read counter value !")
    rig.wait_log("[error] [io] PN8IoModule10LevelInputE::ReadValue, Fail to read analog input value.")
    wait_frame(backend, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "NAN"}, after=before)
    assert not [f for f in backend.received("IO", "IOUPDAIIN1")[before:] if len(f.text) > 4096]
    assert not [f for f in backend.received("IO", "IOUPDCI1")[before:] if f.parameters["value"] == "7"]
    rig.sb.write_file(COUNTER_INPUT_1 + "count", "7\n")
    wait_frame(backend, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "7"}, after=before)
    assert rig.controller.poll() is None


def test_a_fifo_in_place_of_a_count_file_is_a_failed_read_and_the_power_fail_watch_goes_on(controller_rig):
    rig = controller_rig()
    rig.start_controller()
    backend = rig.connect("backend")
    backend.send("IO", "IOREGCI1")
    backend.wait_for("IO", "IOUPDCI1")
    # A FIFO without writer, put in place at once: an open for reading would wait for a
    # writer for ever, and with it the timer thread that also watches the power-fail line.
    before, log = mark(backend), rig.sb.log_mark()
    fifo = rig.sb.run_program(["sh", "-c", 'mkfifo "$0.new" && mv -f "$0.new" "$0"', COUNTER_INPUT_1 + "count"])
    assert fifo.returncode == 0, fifo.stderr()
    rig.wait_log("[error] [io] PN8IoModule11TickCounterE::ReadValue, Failed to read counter value !", after=log)
    wait_frame(backend, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "NAN"}, after=before)

    calls = len(rig.sb.commands())
    rig.sb.write_file(GPIO % POWER_FAIL_LINE + "value", "0\n")
    wait_until(lambda: "sync" in [call.name for call in rig.sb.commands()[calls:]], 3, "the power-fail sync")
    before = mark(backend)
    wait_frame(backend, lambda f: f.type == "IOUPDCI1" and f.parameters == {"value": "NAN"}, after=before)
    assert rig.controller.poll() is None


def test_converter_channels_report_their_own_texts(controller_rig):
    rig = controller_rig()
    rig.start_converter({"0xb080": "2.345", "0xa0c0": "41.25"})
    rig.start_controller()
    backend = rig.connect("backend")
    backend.send("IO", "IOREGAIIN1")
    backend.send("IO", "IOREGAITEMP")
    assert backend.wait_for("IO", "IOUPDAIIN1").parameters == {"value": "2.345"}
    assert backend.wait_for("IO", "IOUPDAITEMP").parameters == {"value": "41.25"}
    rig.set_converter("0xb080", "2.346")
    wait_frame(backend, lambda f: f.type == "IOUPDAIIN1" and f.parameters == {"value": "2.346"})
    backend.wait_for("IO", "IOUPDAITEMP", count=3)
    assert {f.parameters["value"] for f in reports(backend, "IOUPDAITEMP")} == {"41.25"}
    assert rig.sb.read_text(CONVERTER + "ending") == "single"


def test_relay_and_analogue_output_follow_requests(controller_rig):
    rig = controller_rig()
    rig.start_controller()
    middleend = rig.connect("middleend")
    middleend.send("IO", "RELAY_ON")
    wait_until(lambda: rig.sb.read_text(GPIO % RELAY + "value") == "1", 20, "the relay switched on")
    middleend.send("IO", "IO_ANALOG_OUTPUT", {"value": 2.5})
    wait_until(lambda: rig.sb.read_text(ANALOG_OUTPUT + "all_out_mv") == "2500.000000", 20, "2.5 V")
    middleend.send("IO", "IO_ANALOG_OUTPUT", {"value": "3"})
    rig.wait_log("Analog output request without a number in volts")
    assert rig.sb.read_text(ANALOG_OUTPUT + "all_out_mv") == "2500.000000"
    middleend.send("IO", "RELAY_OFF")
    wait_until(lambda: rig.sb.read_text(GPIO % RELAY + "value") == "0", 20, "the relay switched off")
    assert not middleend.received("IO")  # nothing is answered


def test_registrations_are_refused_from_other_links_and_for_a_pin_in_use(controller_rig):
    rig = controller_rig()
    rig.start_controller()
    backend = rig.connect("backend")
    shell = rig.connect("maintenanceshell")
    backend.send("IO", "IOREGCI1")
    backend.wait_for("IO", "IOUPDCI1")
    backend.send("IO", "IOREGBI1")
    rig.wait_log("[error] " + MANAGER + "ActivateIo, IO 2 already active.")
    shell.wait_authenticated()
    shell.send("IO", "IOUNREGCI1")
    rig.wait_log("[error] " + MANAGER + "ProcessNewMessage, IO message 'IOUNREGCI1' from actor 4 dropped: "
                 "only the backend may register inputs")
    assert rig.sb.read_text(COUNTER_INPUT_1 + "mode") == "counter"  # the counter keeps running
    backend.wait_for("IO", "IOUPDCI1", count=3)
    assert not backend.received("IO", "IOUPDBI1")


@pytest.mark.parametrize("conf, shown, hidden", [
    (None, ["[error] Application starting..."], ["[info]"]),
    ({"level": "info", "modules": ["io"]}, ["[info] [io] PN8IoModule9IoManagerE::Initialize"],
     ["[communication]", "[debug]"]),
    ({"level": "fatal", "modules": ["all"]}, [], ["Application starting..."]),
])
def test_log_configuration_from_the_working_folder(controller_rig, conf, shown, hidden):
    rig = controller_rig()
    if conf is None:
        rig.start_controller()
    else:
        rig.start_controller(level=conf["level"], modules=conf["modules"])
    backend = rig.connect("backend")
    backend.send("IO", "IOREGBI1")
    backend.wait_for("IO", "IOUPDBI1")
    for text in shown:
        rig.wait_log(text)
    texts = rig.log_texts()
    assert not [line for line in texts if any(fragment in line for fragment in hidden)]


def test_exit_1_when_a_link_cannot_be_bound(controller_rig):
    rig = controller_rig()
    rig.sb.make_dirs("/tmp/ct-be.ipc")  # a folder where the backend's socket goes
    run = rig.sb.run_program([os.path.join(build_dir(), "bin", "controller")], timeout=60)
    assert run.returncode == 1
    rig.wait_log("[fatal] Failed to initialize IPC proxy")
    assert not rig.init_calls()  # no application was started
