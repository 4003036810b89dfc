#!/usr/bin/python3
"""The whole backend under load: many meters on the simulated RS-485 line, in the sandbox.

    /usr/bin/python3 benchmarks/backend_bench/backend_bench.py [--build build/rel]
        [--devices 32] [--services 50] [--group-size 10] [--duration 60] [--baud 19200]
        [--log-level warning] [--alarms] [--rounds R] [--compare OTHER_BUILD]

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

--log-level sets the level of the logging document (the backend's filter): "warning" by
default, "debug" to see what writing every line costs.

--compare OTHER_BUILD runs the same benchmark against another build too (its backend,
found as bin/backend or, in older trees, src/backend, and its plug-ins; the simulated
line, the stand-ins and the peers are this tree's and this build's for both), ROUNDS
times each (3 by default), alternating which build goes first, and prints both builds'
medians side by side with their ratios: backend CPU per published measurement, peak
resident memory, line throughput and the answer-to-"DATA_UPDATE" latency.

Figures depend on the machine: the board is an ARM CPU, this runs wherever it is
started; compare runs on one machine, back to back. Build a release build first (no
sanitizer):

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF
    cmake --build build/rel -j3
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


def database(devices, services, group_size, baud, log_level="warning", alarms=False):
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
        "Configuration": [{"_id": 0, "logging": {"level": log_level, "modules": ["all"]}}],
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


def backend_program(build):
    """The backend of a build: bin/backend, or src/backend in trees of the older layout."""
    for relative in ("bin/backend", "src/backend"):
        path = os.path.join(build, relative)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


class BenchFailure(Exception):
    pass


def run_once(options, build, tool_build, workdir):
    """One run of the backend of `build` (the line, stand-ins and peers of this tree and
    `tool_build`); returns its figures as a dict."""
    import rig as rigmodule  # after TARVO_BUILD_DIR is set

    os.makedirs(workdir, exist_ok=True)
    measurements = options.devices * options.services
    historian = Historian()
    binds = [build] if build != tool_build else []
    with Sandbox(workdir=os.path.join(workdir, "sandbox"), build_dir=tool_build,
                 extensions=os.path.join(build, "extensions"), binds=binds) as sb:
        rig = rigmodule.BackendRig(sb, sb.workdir)
        try:
            modbus = rigmodule.ModbusLine(rig, line(options.devices, options.services))
            rig.start_database(database(options.devices, options.services, options.group_size, options.baud,
                                        options.log_level, options.alarms))
            for role, path in rigmodule.PEER_ENDPOINTS.items():
                peer = IpcPeer(sb.ipc_endpoint(path), bind=True, handshake="server", name=role, keep_frames=20)
                if role == "historian":
                    peer.on("VIRTUALPRODUCT", "DATA_UPDATE", historian.on_data_update)
                if role == "middleend":
                    peer.on("EVENT", "ALARM", historian.on_alarm)
                rig.peers[role] = peer.start()
            started = time.monotonic()
            backend = rig.backend = sb.start_program([backend_program(build)], name="backend")
            rig.wait_log("[info] Application started!", timeout=120)
            ready = time.monotonic() - started

            # Warm-up: every measurement published valid at least once.
            try:
                wait_until(lambda: len(historian.valid_seen()) >= measurements or backend.poll() is not None, 120,
                           "every measurement published valid", interval=0.2)
            except WaitTimeout:
                pass
            if len(historian.valid_seen()) < measurements:
                raise BenchFailure("warm-up failed: %d of %d measurements valid, backend %s"
                                   % (len(historian.valid_seen()), measurements,
                                      "ended with %s" % backend.returncode if backend.poll() is not None
                                      else "running"))
            warm = time.monotonic() - started

            # The window.
            begin = time.monotonic()
            cpu_begin = cpu_seconds(sb, backend.pid)
            rss_begin = rigmodule.status_kib(sb, backend.pid, "VmRSS")
            rss_samples = []
            while time.monotonic() - begin < options.duration:
                time.sleep(1.0)
                if backend.poll() is not None:
                    raise BenchFailure("the backend ended with %s during the window" % backend.returncode)
                rss_samples.append(rigmodule.status_kib(sb, backend.pid, "VmRSS"))
            end = time.monotonic()
            cpu_end = cpu_seconds(sb, backend.pid)
            rss_end = rigmodule.status_kib(sb, backend.pid, "VmRSS")
            hwm = rigmodule.status_kib(sb, backend.pid, "VmHWM")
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
    cpu = cpu_end - cpu_begin
    nan = float("nan")
    return {
        "build": build, "workdir": workdir, "window": window, "ready": ready, "warm": warm,
        "frames_per_s": len(window_frames) / window, "answered_per_s": len(answered_frames) / window,
        "readings_per_s": service_answers / window,
        "cycle": statistics.median([median_interval(times) for times in reads.values()] or [nan]),
        "messages": len(messages), "message_interval": median_interval([m[0] for m in messages]),
        "items_per_message": sum(m[1] for m in messages) / max(1, len(messages)),
        "published_per_s": len(valid) / window, "measurements": measurements,
        "not_valid": other, "never": measurements - len(per_measurement),
        "superseded_pct": 100.0 * (1 - len(valid) / service_answers) if service_answers else nan,
        "cpu_us": 1e6 * cpu / max(1, len(valid)), "cpu_s": cpu, "cpu_pct": 100.0 * cpu / window,
        "threads": sorted(threads, key=lambda t: -t[2])[:5],
        "hwm_kib": hwm, "rss_begin": rss_begin, "rss_end": rss_end, "rss_min": min(rss_samples),
        "rss_max": max(rss_samples),
        "latency_median_ms": 1e3 * statistics.median(latencies) if latencies else nan,
        "latency_p99_ms": 1e3 * percentile(latencies, 0.99),
        "latency_max_ms": 1e3 * max(latencies) if latencies else nan,
        "latencies": len(latencies), "unmatched": unmatched,
        "freshest_median_ms": 1e3 * statistics.median(freshest.values()) if freshest else nan,
        "freshest_max_ms": 1e3 * max(freshest.values()) if freshest else nan,
        "problems": problems, "exit_code": code, "alarms": historian.alarms,
    }


def report(options, f):
    print("backend benchmark: %d devices x %d services (%s), %d baud, log level %s, %.0f s measured"
          % (options.devices, options.services,
             "register groups of %d, one block read each" % options.group_size if options.group_size > 0
             else "every service read on its own", options.baud, options.log_level, f["window"]))
    print("  backend: %s" % backend_program(f["build"]))
    if options.alarms:
        print("  alarms: one high-threshold alarm per measurement (%d), never crossed; %d occurrences received"
              % (f["measurements"], f["alarms"]))
    print("  start-up: application started after %.1f s, every measurement valid after %.1f s"
          % (f["ready"], f["warm"]))
    print("  line: %.0f frames/s (%.0f answered), %.0f measurement readings/s; bus cycle (between two reads"
          " of one register) %.3f s" % (f["frames_per_s"], f["answered_per_s"], f["readings_per_s"], f["cycle"]))
    print("  DATA_UPDATE messages: %d (one per %.3f s), %.0f items each on average"
          % (f["messages"], f["message_interval"], f["items_per_message"]))
    print("measurements published per second: %.1f (ceiling %d: each at most once per tick)"
          % (f["published_per_s"], f["measurements"]))
    print("  not valid: %s; measurements never published in the window: %d; readings superseded before a tick: %.1f%%"
          % (", ".join("status %d: %d" % kv for kv in sorted(f["not_valid"].items())) or "none", f["never"],
             f["superseded_pct"]))
    print("backend CPU time per published measurement: %.1f us (%.2f s CPU in %.0f s, %.1f%% of one core)"
          % (f["cpu_us"], f["cpu_s"], f["window"], f["cpu_pct"]))
    print("  busiest threads since start (id: CPU s): %s" % ", ".join(
        "%d: %.2f" % (tid, seconds) for tid, _name, seconds in f["threads"]))
    print("peak resident memory (VmHWM): %d KiB; VmRSS %d KiB at the window's start, %d KiB at its end (min %d, max %d)"
          % (f["hwm_kib"], f["rss_begin"], f["rss_end"], f["rss_min"], f["rss_max"]))
    print("device answer to DATA_UPDATE latency: median %.1f ms, p99 %.1f ms, max %.1f ms (%d values, %d unmatched)"
          % (f["latency_median_ms"], f["latency_p99_ms"], f["latency_max_ms"], f["latencies"], f["unmatched"]))
    print("  (values go out on the change watcher's 1 s tick: a value waits for the next tick, at most the"
          " smaller of the bus cycle and 1 s, plus the message's own time)")
    print("  the most recent value of each message: median %.1f ms, max %.1f ms after its answer (decoding,"
          " the tick's phase, building, sending and receiving the message)"
          % (f["freshest_median_ms"], f["freshest_max_ms"]))
    print("backend warnings and errors logged: %d%s"
          % (len(f["problems"]), "".join("\n  " + t for t in f["problems"][:10])))
    print("backend exit code after POWER_FAIL: %s; logs in %s" % (f["exit_code"], f["workdir"]))


# (figure, label, unit, what the ratio this/other should be)
COMPARED = [
    ("cpu_us", "backend CPU per published measurement", "us", None),
    ("hwm_kib", "peak resident memory (VmHWM)", "KiB", "<= 1"),
    ("frames_per_s", "line throughput", "frames/s", ">= 1"),
    ("published_per_s", "measurements published", "/s", ">= 1"),
    ("latency_median_ms", "answer to DATA_UPDATE latency, median", "ms", "<= 1"),
    ("latency_p99_ms", "answer to DATA_UPDATE latency, p99", "ms", "<= 1"),
    ("freshest_median_ms", "most recent value of a message, median", "ms", "<= 1"),
]


def print_comparison(options, mine, others):
    print()
    print("side by side, log level %s, %d rounds of %.0f s per build, alternating which goes first; medians:"
          % (options.log_level, len(mine), options.duration))
    print("  this build:  %s" % backend_program(options.build))
    print("  other build: %s" % backend_program(options.compare))
    print("  %-42s %14s %14s %11s" % ("", "this build", "other build", "this/other"))
    for key, label, unit, wanted in COMPARED:
        a = statistics.median(f[key] for f in mine)
        b = statistics.median(f[key] for f in others)
        if key == "cpu_us":
            wanted = "<= 0.5" if options.log_level == "warning" else "<= 1"
        print("  %-42s %9.1f %-4s %9.1f %-4s %11.3f  (wanted %s)"
              % (label, a, unit[:4], b, unit[:4], a / b if b else float("nan"), wanted))
    print("  each run, CPU per published measurement (us): this build %s; other build %s"
          % (", ".join("%.1f" % f["cpu_us"] for f in mine), ", ".join("%.1f" % f["cpu_us"] for f in others)))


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
    parser.add_argument("--log-level", default="warning", help="level of the logging document (default warning)")
    parser.add_argument("--compare", default=None, metavar="OTHER_BUILD",
                        help="also run the backend of another build and print both side by side")
    parser.add_argument("--rounds", type=int, default=None,
                        help="runs per build (default 1, or 3 with --compare); figures are medians")
    parser.add_argument("--workdir", default=None, help="folder for logs (default: a new one under the build)")
    options = parser.parse_args(argv)
    if not 1 <= options.devices <= 247 or options.services < 1:
        parser.error("1-247 devices and at least one service")
    rounds = options.rounds or (3 if options.compare else 1)
    if rounds < 1:
        parser.error("at least one round")

    reason = unavailable_reason()
    if reason:
        print("the benchmark runs the backend in the sandbox, which cannot be made here: " + reason, file=sys.stderr)
        return 2
    options.build = os.path.abspath(options.build)
    builds = [options.build]
    if options.compare:
        options.compare = os.path.abspath(options.compare)
        builds.append(options.compare)
    for build in builds:
        missing = [program for program in ("extensions/libSERIALBUS.so", "extensions/libCUSTOM_SERIALBUS.so")
                   if not os.path.exists(os.path.join(build, program))]
        if backend_program(build) is None:
            missing.insert(0, "bin/backend")
        if build == options.build and not os.path.exists(os.path.join(build, "sandbox/modbus/modbus_slave_sim")):
            missing.append("sandbox/modbus/modbus_slave_sim")
        if missing:
            print("missing %s in %s: build first (see the header of this program)" % (", ".join(missing), build),
                  file=sys.stderr)
            return 2
    os.environ["TARVO_BUILD_DIR"] = options.build
    os.environ.pop("TARVO_TEST_PLUGIN_DIR", None)

    workdir = options.workdir or os.path.join(options.build, "backend-bench-%s" % time.strftime("%Y%m%d-%H%M%S"))
    results = {build: [] for build in builds}
    status = 0
    for number in range(rounds):
        order = builds if number % 2 == 0 else builds[::-1]
        for build in order:
            name = "run-%d-%s" % (number + 1, "this" if build == options.build else "other")
            try:
                figures = run_once(options, build, options.build, os.path.join(workdir, name))
            except BenchFailure as failure:
                print("%s: %s" % (name, failure), file=sys.stderr)
                return 1
            results[build].append(figures)
            if options.compare:
                print("%s: %.1f us CPU per published measurement, %.0f frames/s, peak RSS %d KiB, latency median"
                      " %.1f ms, exit code %s" % (name, figures["cpu_us"], figures["frames_per_s"],
                                                  figures["hwm_kib"], figures["latency_median_ms"],
                                                  figures["exit_code"]))
                sys.stdout.flush()
            if figures["exit_code"] != 0 or figures["unmatched"] != 0:
                status = 1
    if options.compare:
        print_comparison(options, results[options.build], results[options.compare])
    else:
        for figures in results[options.build]:
            report(options, figures)
    return status


if __name__ == "__main__":
    sys.exit(main())
