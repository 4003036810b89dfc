#!/usr/bin/python3
"""The whole backend under load: many meters on the simulated RS-485 line, in the sandbox.

    /usr/bin/python3 benchmarks/backend_bench/backend_bench.py [--build build/rel]
        [--devices 32] [--services 50] [--group-size 10] [--duration 60] [--baud 19200] [--alarms]

Runs, in an isolated sandbox (sandbox/): the MongoDB stand-in serving a catalogue product
of the configurable Modbus product with SERVICES measurements and DEVICES virtual products
of it on slaves 1..DEVICES of one simulated line (sandbox/modbus), the real `backend`
with its plug-ins, and peers for the controller, the middle end and the historian. After
a warm-up (every measurement published valid once) it measures for DURATION seconds and
prints the figures below. With --alarms the configuration also holds one high-threshold
alarm per measurement, with levels the counters never reach: each measurement change is
evaluated by its alarm and nothing is reported, so the difference from a run without is
the cost of the evaluation (the occurrences the middle end received are counted too).

- measurements published per second: valid items of "VIRTUALPRODUCT"/"DATA_UPDATE" the
  historian received in the window, per second. The change watcher publishes each
  measurement at most once per 1 s tick (the latest value), so DEVICES x SERVICES per
  second is the ceiling; a measurement that was not read again since the last tick is
  not published again.
- backend CPU time per published measurement: user + system time of the backend
  process over the window (/proc/<pid>/stat inside the sandbox, read through the
  harness) divided by the measurements published in it. It includes everything the
  backend does for them: the bus thread's Modbus exchanges, decoding, the change
  watcher and the JSON messages.
- peak resident memory: VmHWM of /proc/<pid>/status at the end, and VmRSS at the
  window's start and end (a growth would show a leak or an unbounded queue).
- device-answer-to-"DATA_UPDATE" latency (median, p99, max). Method: every measurement
  is an unsigned 32-bit value of two registers that the simulated slave computes as a
  counter of 1 000 000 per second since the simulator started, so every answer carries,
  in each register pair, a value that no other answer carries (two answers to one slave
  are always more than 1 µs apart). The simulator records every frame with the time its
  answer was written (the record's times are on CLOCK_MONOTONIC, which the sandbox
  shares with this process). Each published value is matched to the recorded answer
  that carried it (same slave, same registers, same value), and its latency is the time
  the historian peer received the message minus the time that answer was written. A
  published value that matches no recorded answer is counted as unmatched (it would
  be a corrupted or invented value).

  What dominates: values are published on the watcher's 1 s tick, and a tick publishes
  the latest value read; older answers read since the previous tick are superseded,
  never published (shown as "answers superseded before a tick"). So the latency of a
  published value is the time from its answer to the next tick: about uniform between
  0 and the smaller of the bus cycle (time between two reads of one register) and 1 s,
  plus the time to build, send and receive the message. The figures show the tick and
  cycle periods next to it so the distribution can be read.

Figures depend on the machine: the board is an ARM CPU, this runs wherever it is
started; compare runs on one machine. Build a release build first (no sanitizer):

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_TESTS=OFF
    cmake --build build/rel -j8
"""

import argparse
import bisect
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "sandbox", "peers"))
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))

from ipc_peer import IpcPeer  # noqa: E402
from sandbox.harness import Sandbox, unavailable_reason  # noqa: E402
from sandbox.harness.waiting import WaitTimeout, wait_until  # noqa: E402

PRODUCT_TYPE = "BENCH_METER"
FIRST_REGISTER = 1000
COUNTS_PER_SECOND = 1000000.0


# ---- configuration -------------------------------------------------------------


def register_of(service):
    return FIRST_REGISTER + 2 * (service - 1)


ALARM_LEVELS = {"alarmHighThreshold": 4.2e9, "warningHighThreshold": 4.1e9, "highHysteresis": 4.0e9, "delay": 60}


def alarm_events(devices, services):
    """One high-threshold alarm per measurement (event id device * 1000 + service)."""
    return [{"_id": device * 1000 + service, "type": 4, "scope": 1, "activated": True,
             "config": {"priority": 2, "alarmType": 4,
                        "systemData": {"productId": device, "channelId": 1, "serviceId": service},
                        "settings": dict(ALARM_LEVELS)}}
            for device in range(1, devices + 1) for service in range(1, services + 1)]


def database(devices, services, group_size, baud, alarms=False):
    group_ids = {}
    groups = []
    service_records = []
    for service in range(1, services + 1):
        record = {"serviceId": service, "resolution": 1, "unitId": 1, "address": register_of(service),
                  "wordCount": 2, "formatId": 4, "priority": 2}  # U32
        if group_size > 0:
            group = (service - 1) // group_size + 1
            if group not in group_ids:
                members = min(group_size, services - (group - 1) * group_size)
                group_ids[group] = {"groupId": group, "address": register_of(service), "wordCount": 2 * members}
                groups.append(group_ids[group])
            record["groupId"] = group
        service_records.append(record)
    catalogue = {
        "_id": 1, "name": PRODUCT_TYPE, "type": "CUSTOM_SERIALBUS", "idCardVersion": "1.0",
        "fieldbus": {"supportedFieldbus": ["SERIALBUS"],
                     "SERIALBUS": {"groups": groups,
                                   "channels": [{"channelId": 1, "settings": [], "services": service_records}]}},
    }
    products = [{"_id": device, "type": PRODUCT_TYPE, "activeComm": "SERIALBUS", "commStatus": 0,
                 "commSettings": {"SERIALBUS": {"address": device}},
                 "services": [{"channelId": 1, "serviceId": s} for s in range(1, services + 1)], "settings": []}
                for device in range(1, devices + 1)]
    fieldbus = {"_id": 1, "name": "SERIALBUS",
                "settings": {"serialPort": "/dev/ttymxc1", "baudRate": baud, "dataLength": 8, "stopBits": 1,
                             "parity": "E", "timeout": 0.5, "nbRetry": 0, "debug": False}}
    return {"database": "MiddleEndDb", "collections": {
        "Configuration": [{"_id": 0, "logging": {"level": "warning", "modules": ["all"]}}],
        "FieldbusCatalog": [fieldbus], "ProductsCatalog": [catalogue], "VirtualProducts": products,
        "EventsConfiguration": alarm_events(devices, services) if alarms else []}}


def line(devices, services):
    counters = [{"register": register_of(s), "words": 2, "kind": "counter", "base": 0,
                 "ratePerSec": COUNTS_PER_SECOND} for s in range(1, services + 1)]
    return {"slaves": [{"address": device, "dynamic": counters} for device in range(1, devices + 1)]}


# ---- the historian -------------------------------------------------------------


class Historian:
    """Keeps every measurement item with the time its message was received."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []  # (received, product, service, status, value)
        self.messages = []  # (received, item count)
        self.alarms = 0  # occurrences the middle end received

    def on_alarm(self, _peer, _frame):
        with self.lock:
            self.alarms += 1

    def on_data_update(self, _peer, frame):
        received = frame.monotonic
        found = []
        for product in frame.parameters.get("products", []):
            product_id = product.get("productId")
            for item in product.get("data", []):
                found.append((received, product_id, item.get("serviceId"), item.get("status"), item.get("value")))
        with self.lock:
            self.items.extend(found)
            self.messages.append((received, len(found)))

    def valid_seen(self):
        with self.lock:
            return {(i[1], i[2]) for i in self.items if i[3] == 1}


# ---- reading the backend's process ---------------------------------------------


def cpu_seconds(sb, pid):
    fields = sb.read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(sb, pid, key):
    for text in sb.read_text("/proc/%d/status" % pid).splitlines():
        if text.startswith(key + ":"):
            return int(text.split()[1])
    return None


def thread_cpu(sb, pid):
    threads = []
    for tid in sb.listdir("/proc/%d/task" % pid):
        try:
            stat = sb.read_text("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rsplit(")", 1)[1].split()
        threads.append((int(tid), name, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")))
    return threads


# ---- figures -------------------------------------------------------------------


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def answer_index(frames, services):
    """(slave, service) -> {register value: time the answer was written}, from good answers."""
    index = {}
    for frame in frames:
        registers = frame.registers()
        if not registers:
            continue
        for service in range(1, services + 1):
            first = register_of(service)
            if first in registers and first + 1 in registers:
                value = registers[first] << 16 | registers[first + 1]
                index.setdefault((frame.slave, service), {})[value] = frame.answered
    return index


def median_interval(times):
    times = sorted(times)
    gaps = [b - a for a, b in zip(times, times[1:])]
    return statistics.median(gaps) if gaps else float("nan")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "rel"), help="build folder (release)")
    parser.add_argument("--devices", type=int, default=32)
    parser.add_argument("--services", type=int, default=50)
    parser.add_argument("--group-size", type=int, default=10,
                        help="services per register group, read by one block read (0: every service on its own)")
    parser.add_argument("--duration", type=float, default=60.0, help="measured seconds after the warm-up")
    parser.add_argument("--baud", type=int, default=19200)
    parser.add_argument("--alarms", action="store_true", help="one high-threshold alarm per measurement")
    parser.add_argument("--workdir", default=None, help="folder for logs (default: a new one under the build)")
    options = parser.parse_args(argv)
    if not 1 <= options.devices <= 247 or options.services < 1:
        parser.error("1-247 devices and at least one service")

    reason = unavailable_reason()
    if reason:
        print("the benchmark runs the backend in the sandbox, which cannot be made here: " + reason, file=sys.stderr)
        return 2
    build = os.path.abspath(options.build)
    for program in ("bin/backend", "sandbox/modbus/modbus_slave_sim", "extensions/libSERIALBUS.so",
                    "extensions/libCUSTOM_SERIALBUS.so"):
        if not os.path.exists(os.path.join(build, program)):
            print("missing %s in %s: build first (see the header of this program)" % (program, build),
                  file=sys.stderr)
            return 2
    os.environ["TARVO_BUILD_DIR"] = build
    os.environ.pop("TARVO_TEST_PLUGIN_DIR", None)
    import rig as rigmodule  # after TARVO_BUILD_DIR is set

    workdir = options.workdir or os.path.join(build, "backend-bench-%s" % time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(workdir, exist_ok=True)
    measurements = options.devices * options.services
    historian = Historian()

    with Sandbox(workdir=os.path.join(workdir, "sandbox"), build_dir=build) as sb:
        rig = rigmodule.BackendRig(sb, sb.workdir)
        try:
            modbus = rigmodule.ModbusLine(rig, line(options.devices, options.services))
            rig.start_database(database(options.devices, options.services, options.group_size, options.baud,
                                        options.alarms))
            for role, path in rigmodule.PEER_ENDPOINTS.items():
                peer = IpcPeer(sb.ipc_endpoint(path), bind=True, handshake="server", name=role, keep_frames=20)
                if role == "historian":
                    peer.on("VIRTUALPRODUCT", "DATA_UPDATE", historian.on_data_update)
                if role == "middleend":
                    peer.on("EVENT", "ALARM", historian.on_alarm)
                rig.peers[role] = peer.start()
            started = time.monotonic()
            backend = rig.start_backend()
            rig.wait_log("[info] Application started!", timeout=120)
            ready = time.monotonic() - started

            # Warm-up: every measurement published valid at least once.
            try:
                wait_until(lambda: len(historian.valid_seen()) >= measurements or backend.poll() is not None, 120,
                           "every measurement published valid", interval=0.2)
            except WaitTimeout:
                pass
            if len(historian.valid_seen()) < measurements:
                print("warm-up failed: %d of %d measurements valid, backend %s"
                      % (len(historian.valid_seen()), measurements,
                         "ended with %s" % backend.returncode if backend.poll() is not None else "running"),
                      file=sys.stderr)
                return 1
            warm = time.monotonic() - started

            # The window.
            begin = time.monotonic()
            cpu_begin = cpu_seconds(sb, backend.pid)
            rss_begin = status_kib(sb, backend.pid, "VmRSS")
            rss_samples = []
            while time.monotonic() - begin < options.duration:
                time.sleep(1.0)
                if backend.poll() is not None:
                    print("the backend ended with %s during the window" % backend.returncode, file=sys.stderr)
                    return 1
                rss_samples.append(status_kib(sb, backend.pid, "VmRSS"))
            end = time.monotonic()
            cpu_end = cpu_seconds(sb, backend.pid)
            rss_end = status_kib(sb, backend.pid, "VmRSS")
            hwm = status_kib(sb, backend.pid, "VmHWM")
            threads = thread_cpu(sb, backend.pid)
            code = rig.power_fail(timeout=30)
            problems = [entry.text for entry in sb.syslog_lines(ident=rigmodule.BACKEND_IDENT)
                        if entry.text.startswith(("[warning]", "[error]", "[fatal]"))]
        finally:
            rig.close()
        frames = modbus.frames()

    # ---- analysis ----
    with historian.lock:
        items = [i for i in historian.items if begin <= i[0] < end]
        messages = [m for m in historian.messages if begin <= m[0] < end]
    window = end - begin
    valid = [i for i in items if i[3] == 1]
    other = {}
    for i in items:
        if i[3] != 1:
            other[i[3]] = other.get(i[3], 0) + 1
    per_measurement = {}
    for i in valid:
        per_measurement[(i[1], i[2])] = per_measurement.get((i[1], i[2]), 0) + 1
    never = measurements - len(per_measurement)

    index = answer_index(frames, options.services)
    latencies = []
    freshest = {}  # message (its receive time) -> latency of its most recent value
    unmatched = 0
    for received, product, service, _status, value in valid:
        answered = index.get((product, service), {}).get(int(value)) if float(value).is_integer() else None
        if answered is None:
            unmatched += 1
        else:
            latencies.append(received - answered)
            freshest[received] = min(freshest.get(received, 1e9), received - answered)
    window_frames = [f for f in frames if begin <= f.arrival < end]
    answered_frames = [f for f in window_frames if f.answer is not None]
    service_answers = sum(1 for f in answered_frames for s in range(1, options.services + 1)
                          if register_of(s) in f.registers())
    reads = {}
    for frame in answered_frames:
        reads.setdefault((frame.slave, frame.read_range()), []).append(frame.arrival)
    cycle = statistics.median([median_interval(times) for times in reads.values()] or [float("nan")])
    cpu = cpu_end - cpu_begin

    print("backend benchmark: %d devices x %d services (%s), %d baud, %.0f s measured"
          % (options.devices, options.services,
             "register groups of %d, one block read each" % options.group_size if options.group_size > 0
             else "every service read on its own", options.baud, window))
    if options.alarms:
        print("  alarms: one high-threshold alarm per measurement (%d), never crossed; %d occurrences received"
              % (measurements, historian.alarms))
    print("  start-up: application started after %.1f s, every measurement valid after %.1f s" % (ready, warm))
    print("  line: %.0f frames/s (%.0f answered), %.0f measurement readings/s; bus cycle (between two reads"
          " of one register) %.3f s"
          % (len(window_frames) / window, len(answered_frames) / window, service_answers / window, cycle))
    print("  DATA_UPDATE messages: %d (one per %.3f s), %.0f items each on average"
          % (len(messages), median_interval([m[0] for m in messages]),
             sum(m[1] for m in messages) / max(1, len(messages))))
    print("measurements published per second: %.1f (ceiling %d: each at most once per tick)"
          % (len(valid) / window, measurements))
    print("  not valid: %s; measurements never published in the window: %d; readings superseded before a tick: %.1f%%"
          % (", ".join("status %d: %d" % kv for kv in sorted(other.items())) or "none", never,
             100.0 * (1 - len(valid) / service_answers) if service_answers else float("nan")))
    print("backend CPU time per published measurement: %.1f us (%.2f s CPU in %.0f s, %.1f%% of one core)"
          % (1e6 * cpu / max(1, len(valid)), cpu, window, 100.0 * cpu / window))
    print("  busiest threads since start (id: CPU s): %s" % ", ".join(
        "%d: %.2f" % (tid, seconds) for tid, _name, seconds in sorted(threads, key=lambda t: -t[2])[:5]))
    print("peak resident memory (VmHWM): %d KiB; VmRSS %d KiB at the window's start, %d KiB at its end (min %d, max %d)"
          % (hwm, rss_begin, rss_end, min(rss_samples), max(rss_samples)))
    print("device answer to DATA_UPDATE latency: median %.1f ms, p99 %.1f ms, max %.1f ms (%d values, %d unmatched)"
          % (1e3 * statistics.median(latencies) if latencies else float("nan"), 1e3 * percentile(latencies, 0.99),
             1e3 * max(latencies) if latencies else float("nan"), len(latencies), unmatched))
    print("  (values go out on the change watcher's 1 s tick: a value waits for the next tick, at most the"
          " smaller of the bus cycle and 1 s, plus the message's own time)")
    print("  the most recent value of each message: median %.1f ms, max %.1f ms after its answer (decoding,"
          " the tick's phase, building, sending and receiving the message)"
          % (1e3 * statistics.median(freshest.values()) if freshest else float("nan"),
             1e3 * max(freshest.values()) if freshest else float("nan")))
    print("backend warnings and errors logged: %d%s" % (len(problems), "".join("\n  " + t for t in problems[:10])))
    print("backend exit code after POWER_FAIL: %s; logs in %s" % (code, workdir))
    return 0 if code == 0 and unmatched == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
