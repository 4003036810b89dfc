#!/usr/bin/env python3
"""The gateway's main job on the built-in demo, on the board stand-in.

Starts, inside an isolated sandbox: the MongoDB stand-in with the demo configuration
(database.json), a simulated RS-485 line with three meters (meters.json), the real
`backend` with its plug-ins, and peers for the controller, the middle end and the
historian. The controller peer reports the board's own inputs that products
registered; the historian answers starting values and prints the live measurements
as a table every second.
Runs until interrupted (Ctrl-C) or for --duration seconds, then stops the backend the
way the controller does (POWER_FAIL).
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
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "sandbox", "peers"))

from ipc_peer import IpcPeer  # noqa: E402
from sandbox.harness import PIPE, Ready, Sandbox, ServiceSpec, unavailable_reason  # noqa: E402

PORT = "/dev/ttymxc1"
STATUS = {0: "waiting", 1: "ok", 2: "n/a", 3: "timeout", 4: "error"}
LINKS = {"controller": "/tmp/ct-be.ipc", "middleend": "/tmp/me-be.ipc", "historian": "/tmp/hi-be.ipc"}


class Historian:
    """Keeps the last value of every measurement the backend publishes."""

    def __init__(self, display):
        self.display = display
        self.lock = threading.Lock()
        self.rows = {}
        self.updates = 0

    def on_data_update(self, _peer, frame):
        with self.lock:
            for product in frame.parameters.get("products", []):
                for item in product.get("data", []):
                    key = (product.get("productId"), item.get("channelId"), item.get("serviceId"))
                    self.rows[key] = (item.get("value"), item.get("status"), item.get("timestamp"))
                    self.updates += 1

    def on_data_delete(self, _peer, frame):
        with self.lock:
            for product in frame.parameters.get("products", []):
                for item in product.get("data", []):
                    self.rows.pop((product.get("productId"), item.get("channelId"), item.get("serviceId")), None)

    def table(self):
        with self.lock:
            rows = sorted(self.rows.items())
            updates = self.updates
        lines = ["%-24s %7s %-18s %14s %-4s %-8s" % ("product", "channel", "service", "value", "unit", "status"),
                 "-" * 80]
        for (product, channel, service), (value, status, _stamp) in rows:
            info = self.display.get(str(product), {})
            name, unit = info.get("services", {}).get("%s/%s" % (channel, service), ("service %s" % service, ""))
            lines.append("%-24s %7s %-18s %14s %-4s %-8s" % (
                info.get("name", "product %s" % product)[:24], channel, name[:18], format_value(value), unit,
                STATUS.get(status, str(status))))
        lines.append("")
        lines.append("%d measurement updates received" % updates)
        return "\n".join(lines)


class OnboardInputs:
    """Plays the controller's side of the board's own inputs: each input a product
    registered ("IOREG...") is reported once a second ("IOUPD...") until it is
    released ("IOUNREG..."): pulses counted since the last report, a 4-20 mA loop
    that now and then leaves its range, the board's temperature, a door contact."""

    def __init__(self, controller):
        self.controller = controller
        self.lock = threading.Lock()
        self.inputs = set()
        controller.on("IO", None, self.on_io)

    def on_io(self, _peer, frame):
        with self.lock:
            if frame.type.startswith("IOREG"):
                self.inputs.add(frame.type[len("IOREG"):])
            elif frame.type.startswith("IOUNREG"):
                self.inputs.discard(frame.type[len("IOUNREG"):])

    def report(self, seconds):
        with self.lock:
            inputs = sorted(self.inputs)
        values = {
            "CI1": str(int(seconds) % 4 * 7),
            "AIIN1": "%.3f" % (12.0 + 9.0 * math.sin(seconds / 15.0)),
            "AITEMP": "%.2f" % (41.0 + 1.5 * math.sin(seconds / 40.0)),
            "BI1": int(seconds) // 10 % 2 == 1,
        }
        for suffix in inputs:
            if suffix in values:
                self.controller.send("IO", "IOUPD" + suffix, {"value": values[suffix]})


def answer_starting_values(peer, frame):
    """The historian's answer to "DATA_INIT": nothing stored yet, every total starts at 0."""
    entries = []
    for product in frame.parameters.get("products", []):
        for service in product.get("services", []):
            entries.append({"productId": product.get("productId"), "channelId": service.get("channelId"),
                            "serviceId": service.get("serviceId"), "value": 0, "status": 1})
    peer.send("VIRTUALPRODUCT", "DATA_INIT", {"products": entries})


def format_value(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if math.isfinite(value):
            return ("%.3f" % value).rstrip("0").rstrip(".")
    return str(value)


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
    backend = os.path.join(build, "bin", "backend")
    simulator = os.path.join(build, "sandbox", "modbus", "modbus_slave_sim")
    for program in (backend, simulator):
        if not os.access(program, os.X_OK):
            print("missing %s: build first (scripts/demo.sh does)" % program, file=sys.stderr)
            return 2
    workdir = options.workdir or os.path.join(build, "demo-run-%s" % time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(HERE, "display.json")) as source:
        display = json.load(source)["products"]

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    interactive = sys.stdout.isatty()

    with Sandbox(workdir=os.path.join(workdir, "sandbox"), build_dir=build) as sb:
        sb.start_service(ServiceSpec("modbus-line", [simulator, "--fixture", os.path.join(HERE, "meters.json"),
                                                     "--link", PORT], ready=Ready.output("device "), stdin=PIPE))
        sb.start_service(ServiceSpec("mongodb", ["/usr/bin/python3", os.path.join(REPO, "sandbox", "mongo",
                                                                                   "mongo_standin.py"),
                                                 "--fixture", os.path.join(HERE, "database.json")],
                                     ready=Ready.tcp(27017)))
        historian = Historian(display)
        peers = {}
        for role, path in LINKS.items():
            peers[role] = IpcPeer(sb.ipc_endpoint(path), bind=True, handshake="server", name=role, keep_frames=200)
        peers["historian"].on("VIRTUALPRODUCT", "DATA_UPDATE", historian.on_data_update)
        peers["historian"].on("VIRTUALPRODUCT", "DATA_DELETE", historian.on_data_delete)
        peers["historian"].on("VIRTUALPRODUCT", "DATA_INIT", answer_starting_values)
        inputs = OnboardInputs(peers["controller"])
        for peer in peers.values():
            peer.start()

        program = sb.start_program([backend], name="backend")
        print("backend started in the sandbox; logs and outputs in %s" % workdir)
        started = time.monotonic()
        try:
            while not stop.is_set():
                if options.duration and time.monotonic() - started >= options.duration:
                    break
                if program.poll() is not None:
                    print("the backend ended with code %s" % program.returncode, file=sys.stderr)
                    break
                stop.wait(1.0)
                inputs.report(time.monotonic() - started)
                if interactive:
                    sys.stdout.write("\x1b[H\x1b[2J")
                print("Tarvo gateway demo - %s (Ctrl-C to stop)\n" % time.strftime("%H:%M:%S"))
                print(historian.table(), flush=True)
        finally:
            code = program.poll()
            if code is None:
                controller = peers["controller"]
                controller.send("SUPERVISION", "POWER_FAIL")
                try:
                    controller.wait_for("SUPERVISION", "STOP_ACK", timeout=20)
                    code = program.wait(20)
                except Exception as error:  # the sandbox ends it anyway
                    print("the backend did not stop in order: %s" % error, file=sys.stderr)
            for peer in peers.values():
                peer.stop()
        print("backend stopped (exit code %s)" % code)
        return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
