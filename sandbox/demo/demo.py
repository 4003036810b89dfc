#!/usr/bin/env python3
"""The gateway's main job on the built-in demo, on the board stand-in.

Runs the board as it starts, inside an isolated sandbox: the real `controller`, on a fake
board tree, starts through the fake init scripts the MongoDB stand-in with the demo
configuration (database.json), the middle-end and historian stand-ins and the real `backend`.
The backend polls three meters on a simulated RS-485 line (meters.json) and the board's own
inputs, which the controller reads and which move: a pulse counter, a 4-20 mA level input, the
board's temperature and a door contact. Every second a table shows what the historian
received, the latest alarms and the LEDs. Ctrl-C (or --duration) pulls the power-fail line
low, and the demo shows the controller's ordered stop.
"""

import argparse
import json
import math
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
for path in (REPO, os.path.join(REPO, "sandbox", "peers"), os.path.join(REPO, "tests", "blackbox")):
    if path not in sys.path:
        sys.path.insert(0, path)

from sandbox.harness import PIPE, Ready, Sandbox, ServiceSpec, unavailable_reason  # noqa: E402
from sandbox.harness.waiting import WaitTimeout, wait_until  # noqa: E402

PORT = "/dev/ttymxc1"
STATUS = {0: "waiting", 1: "ok", 2: "n/a", 3: "timeout", 4: "error"}
APPLICATIONS = ("mongodb", "middleend", "historian", "backend")
# The converter's configuration words of the two channels the demo moves.
LEVEL_CHANNEL = "0xb080"  # analogue input 1
BOARD_TEMPERATURE_CHANNEL = "0xa0c0"  # internal temperature


class BoardInputs:
    """Moves the board's inputs as a site would: the pulses of a sub-meter, a 4-20 mA level
    sensor that now and then leaves its loop, the board's temperature and a door contact."""

    def __init__(self, rig, board):
        self.rig, self.board = rig, board
        self.started = time.monotonic()
        self.door_open = None

    def move(self):
        sb, t = self.rig.sb, time.monotonic() - self.started
        count_file = self.board.COUNTER_INPUT_1 + "count"
        try:
            count = int(sb.read_text(count_file).strip() or 0)
        except (OSError, ValueError):
            count = 0
        sb.write_file(count_file, "%d\n" % (count + 2 + int(t) % 5))
        self.rig.set_converter(LEVEL_CHANNEL, "%.3f" % (12.0 + 9.0 * math.sin(t / 15.0)))
        self.rig.set_converter(BOARD_TEMPERATURE_CHANNEL, "%.2f" % (41.0 + 1.5 * math.sin(t / 40.0)))
        door_open = int(t) // 10 % 2 == 1
        if door_open != self.door_open:
            self.door_open = door_open
            # The status inputs are active low: an open contact reads 1 through "active_low".
            sb.write_file(self.board.GPIO % self.board.STATUS_INPUT_2 + "value", "0\n" if door_open else "1\n")


def load_json(path, default):
    try:
        with open(path, encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return default


def format_value(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return ("%.3f" % value).rstrip("0").rstrip(".") if math.isfinite(value) else str(value)
    return str(value)


def measurements(latest, display):
    lines = ["%-26s %7s %-18s %14s %-4s %-8s" % ("product", "channel", "service", "value", "unit", "status"),
             "-" * 82]
    for item in latest.get("values", []):
        info = display.get(str(item.get("productId")), {})
        name, unit = info.get("services", {}).get("%s/%s" % (item.get("channelId"), item.get("serviceId")),
                                                  ("service %s" % item.get("serviceId"), ""))
        lines.append("%-26s %7s %-18s %14s %-4s %-8s" % (
            info.get("name", "product %s" % item.get("productId"))[:26], item.get("channelId"), name[:18],
            format_value(item.get("value")), unit, STATUS.get(item.get("status"), str(item.get("status")))))
    lines.append("%d measurement updates received by the historian" % latest.get("updates", 0))
    return lines


def alarms(latest):
    lines = []
    for event in latest.get("events", [])[-5:]:
        parameters = event.get("parameters") or {}
        lines.append("  %s  from the %-10s %s: event %s, status %s, value %s" % (
            time.strftime("%H:%M:%S", time.localtime(event.get("wall", 0))), event.get("link", ""),
            event.get("type", ""), parameters.get("EventId"), parameters.get("AlarmStatus"),
            parameters.get("Value")))
    return lines or ["  none"]


def screen(rig, board, latest, display):
    sb = rig.sb
    running = [name for name in APPLICATIONS if sb.init_script_pid(name)]
    lines = ["Tarvo gateway demo - %s (Ctrl-C to stop)" % time.strftime("%H:%M:%S"), "",
             "started by the controller: %s" % (", ".join(running) or "none yet"),
             "" if len(running) == len(APPLICATIONS) else
             "(each once the one before answers; the database is judged 30 s after its start)",
             "LEDs: power %s, Modbus %s" % (board.led_state(sb, board.POWER_LED),
                                            board.led_state(sb, board.MODBUS_LED)), ""]
    lines += measurements(load_json(latest["historian"], {}), display)
    lines += ["", "latest alarms received by the middle end:"] + alarms(load_json(latest["middleend"], {}))
    return "\n".join(lines)


def power_fail(rig, board, controller):
    """Pulls the power-fail line low and prints the controller's stop sequence as it happens;
    true once the database was stopped last and no reboot came."""
    sb = rig.sb
    if controller.poll() is not None:
        print("the controller ended with code %s" % controller.returncode, file=sys.stderr)
        return False
    print("\npower fail: gpio%d goes low; the controller stops the applications in order:" % board.POWER_FAIL_LINE,
          flush=True)
    mark = len(sb.commands())
    began = time.monotonic()
    sb.write_file(board.GPIO % board.POWER_FAIL_LINE + "value", "0\n")
    shown = set()

    def show(key, text):
        if key not in shown:
            shown.add(key)
            print("  +%5.2f s  %s" % (time.monotonic() - began, text), flush=True)

    def database_stopped():
        calls = sb.commands()[mark:]
        for index, call in enumerate(calls):
            if call.kind == "init.d":
                show(index, "/etc/init.d/%s %s" % (call.name, " ".join(call.args)))
            elif call.name not in [c.name for c in calls[:index]]:  # "sync" runs on every report of the line
                show(index, call.name)
        for role in ("middleend", "historian"):
            if any(f.matches("SUPERVISION", "POWER_FAIL") for f in rig.app_frames(role)):
                show(role, "the %s stand-in received POWER_FAIL" % role)
            if any(f.matches("SUPERVISION", "STOP_ACK") for f in rig.app_frames(role)):
                show(role + " ack", "the %s stand-in answered STOP_ACK and ended" % role)
        return any(call.name == "mongodb" and call.args == ["stop"] for call in calls)

    try:
        wait_until(database_stopped, 30, "the database to be stopped")
    except WaitTimeout as error:
        print("the stop sequence did not complete: %s" % error, file=sys.stderr)
        return False
    rebooted = any(call.name == "reboot" for call in sb.commands()[mark:])
    print("stop sequence complete, %s; the controller keeps watching the line: the board may survive"
          % ("but the board was rebooted" if rebooted else "no reboot"), flush=True)
    return not rebooted


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "demo"), help="build folder")
    parser.add_argument("--duration", type=float, default=0, help="seconds to run (0: until Ctrl-C)")
    parser.add_argument("--workdir", default=None, help="folder for logs (default: a new one under the build)")
    options = parser.parse_args(argv)

    reason = unavailable_reason()
    if reason:
        print("The demo runs the gateway in an isolated sandbox, which cannot be made here: " + reason,
              file=sys.stderr)
        return 2
    build = os.path.abspath(options.build)
    simulator = os.path.join(build, "sandbox", "modbus", "modbus_slave_sim")
    for program in (os.path.join(build, "bin", "controller"), os.path.join(build, "bin", "backend"), simulator):
        if not os.access(program, os.X_OK):
            print("missing %s: build first (scripts/demo.sh does)" % program, file=sys.stderr)
            return 2
    os.environ["TARVO_BUILD_DIR"] = build
    import rig as board  # the board stand-in's helpers; they read the build folder from the environment

    workdir = os.path.abspath(options.workdir or os.path.join(build, "demo-run-%s" % time.strftime("%Y%m%d-%H%M%S")))
    os.makedirs(workdir, exist_ok=True)
    display = load_json(os.path.join(HERE, "display.json"), {}).get("products", {})
    database = load_json(os.path.join(HERE, "database.json"), None)

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    interactive = sys.stdout.isatty()

    with Sandbox(workdir=os.path.join(workdir, "sandbox"), build_dir=build,
                 sys_tree=board.controller_board(status_inputs=(0, 1))) as sb:
        rig = board.ControllerRig(sb, sb.workdir)
        latest = {role: os.path.join(sb.workdir, role + "-latest.json") for role in ("middleend", "historian")}
        sb.set_init_script("mongodb", rig.database_spec(database))
        for role in ("middleend", "historian"):
            sb.set_init_script(role, rig.app_spec(role, "--record-links", "controller", "--latest", latest[role]))
        sb.set_init_script("backend", rig.backend_spec())
        sb.start_service(ServiceSpec("modbus-line", [simulator, "--fixture", os.path.join(HERE, "meters.json"),
                                                     "--link", PORT], ready=Ready.output("device "), stdin=PIPE))
        rig.start_converter({LEVEL_CHANNEL: "12.000", BOARD_TEMPERATURE_CHANNEL: "41.00"})
        inputs = BoardInputs(rig, board)
        controller = rig.start_controller()
        started = time.monotonic()
        print("controller started in the sandbox; logs and outputs in %s" % workdir, flush=True)
        completed = False
        try:
            while not stop.is_set() and controller.poll() is None:
                if options.duration and time.monotonic() - started >= options.duration:
                    break
                stop.wait(1.0)
                inputs.move()
                if interactive:
                    sys.stdout.write("\x1b[H\x1b[2J")
                print(screen(rig, board, latest, display), flush=True)
        finally:
            completed = power_fail(rig, board, controller)
        return 0 if completed else 1


if __name__ == "__main__":
    sys.exit(main())
