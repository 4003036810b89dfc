"""The controller starting and stopping the board's applications on the board stand-in: the
fake init scripts start the MongoDB stand-in, the middle-end and historian stand-ins and the
real backend."""

import dataclasses

from rig import BACKEND_IDENT, GPIO, POWER_FAIL_LINE, POWER_LED, led_state
from sandbox.harness import ServiceSpec
from sandbox.harness.waiting import wait_until

CHAIN = ["mongodb start", "middleend start", "historian start", "backend start"]
# The controller's clocks run this much faster: its 30 s start deadlines take 3 s.
SPEED = 10


def calls_after(rig, mark):
    """Fake commands and init scripts called since mark: "sync", "backend stop", ..."""
    return [" ".join([call.name] + list(call.args)) for call in rig.sb.commands()[mark:]]


def started_with_shell(controller_rig):
    """The started board, the test as its maintenance shell, and the mark of the calls to come."""
    rig = controller_rig()
    rig.start_system(speed=SPEED)
    shell = rig.connect("maintenanceshell")
    shell.wait_authenticated()
    return rig, shell, len(rig.sb.commands())


def test_start_chain_starts_each_application_once_the_one_before_answers(controller_rig):
    rig = controller_rig()
    rig.start_system(speed=SPEED)
    assert rig.init_calls() == CHAIN
    for role in ("middleend", "historian"):
        rig.wait_app_frame(role, "SUPERVISION", "START_ACK", direction="out")
    assert led_state(rig.sb, POWER_LED) == "green"
    assert rig.controller.poll() is None


def test_an_application_whose_script_returns_late_is_accepted_on_its_first_connection(controller_rig):
    """The historian's init script returns 10 s after starting it (on the controller's clock, sped
    up as the script's: the controller waits for it), and the historian asks for authentication
    at once, some 7 s before: once the script returned, the controller reads the request and
    accepts it on that connection, never taking it for a silent one (no drop, no reopen), with
    the waiting rule's one "RESET" at most before."""
    rig = controller_rig()
    historian = dataclasses.replace(rig.app_spec("historian"), start_returns_after=10)
    rig.start_system(speed=SPEED, level="warning", scripts={"historian": historian})
    assert rig.init_calls() == CHAIN
    frames = rig.app_frames("historian")
    accepted = next(index for index, frame in enumerate(frames)
                    if frame.direction == "in" and frame.matches("AUTHORIZATION", "ACK_ACCEPTED"))
    resets = [frame for frame in frames[:accepted]
              if frame.direction == "in" and frame.matches("AUTHORIZATION", "RESET")]
    dropped = [line for line in rig.log_texts() if "did not ask" in line or "opened again" in line]
    print("historian: %d RESETs before its acceptance; lines of a drop: %s" % (len(resets), dropped))
    assert len(resets) <= 1
    assert not dropped


def test_database_is_judged_by_its_port_and_the_middle_end_by_its_start_ack(controller_rig):
    rig = controller_rig()
    rig.sb.set_init_script("middleend", rig.app_spec("middleend", "--no-start-ack"))
    rig.start_controller(speed=SPEED)
    wait_until(lambda: led_state(rig.sb, POWER_LED) == "green blinking", 20, "the power LED blinking green")
    # The database's script starts nothing: at its deadline nothing listens on its port.
    rig.sb.wait_for_command("mongodb", ["restart"], kind="init.d", timeout=30)
    assert rig.init_calls() == ["mongodb start", "mongodb restart"]
    rig.sb.start_service(ServiceSpec("database", rig.database_spec().argv,
                                     ready=lambda sb, _process: sb.can_connect_tcp(27017)))
    rig.sb.wait_for_command("middleend", ["start"], kind="init.d", timeout=30)
    # This middle end runs but never sends START_ACK: at its deadline it is started again,
    # and the historian is not started.
    rig.wait_app_frame("middleend", "AUTHORIZATION", "ACK_ACCEPTED")
    rig.sb.wait_for_command("middleend", ["restart"], kind="init.d", timeout=30)
    assert not [call for call in rig.init_calls() if call.startswith(("historian", "backend"))]


def test_power_fail_stops_the_applications_in_order_without_reboot(controller_rig):
    rig, shell, mark = started_with_shell(controller_rig)
    rig.sb.write_file(GPIO % POWER_FAIL_LINE + "value", "0\n")
    rig.sb.wait_for_command("mongodb", ["stop"], kind="init.d", timeout=30)
    calls = calls_after(rig, mark)
    # The line stays low: its periodic reports repeat the sync and the database stop.
    sequence = calls[:calls.index("mongodb stop") + 1]
    assert sequence[0] == "sync"
    # (A middle end slower than its 5 s to answer, 0.5 s here, is stopped by its script.)
    assert [call for call in sequence if call not in ("sync", "middleend stop")] == ["backend stop", "mongodb stop"]
    for role in ("middleend", "historian"):
        rig.wait_app_frame(role, "SUPERVISION", "POWER_FAIL")
        rig.wait_app_frame(role, "SUPERVISION", "STOP_ACK", direction="out")
    shell.wait_for("SUPERVISION", "POWER_FAIL")
    assert led_state(rig.sb, POWER_LED) == "red blinking"
    wait_until(lambda: rig.sb.init_script_pid("backend") is None, 20, "the backend to be stopped by its script")
    assert not rig.sb.commands("reboot")
    assert rig.controller.poll() is None


def test_reboot_request_stops_every_application_then_reboots(controller_rig):
    rig, shell, mark = started_with_shell(controller_rig)
    shell.send("SUPERVISION", "REBOOT")
    rig.sb.wait_for_command("reboot", timeout=30)
    calls = calls_after(rig, mark)
    assert calls.index("mongodb stop") < calls.index("reboot")
    for role in ("middleend", "historian"):
        rig.wait_app_frame(role, "SUPERVISION", "POWER_FAIL")
    rig.sb.wait_for_log("[info] Application stopping...", ident=BACKEND_IDENT)  # the backend got POWER_FAIL
    shell.wait_for("SUPERVISION", "POWER_FAIL")
    assert led_state(rig.sb, POWER_LED) == "red blinking"
