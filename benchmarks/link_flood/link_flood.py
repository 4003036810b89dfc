#!/usr/bin/python3
"""Every message link of a program flooded with frames of the largest size it takes, in the
sandbox: what the program holds meanwhile and how it serves once the flood ends.

    /usr/bin/python3 benchmarks/link_flood/link_flood.py [--build build/rel]
        [--program controller|backend|both] [--content junk,empties] [--duration 8]
        [--frame-bytes LINK=BYTES]... [--rss-cap-mb 1024]

For each program and kind of frame it starts the program alone in an isolated sandbox
(sandbox/), connects a flooding peer (sandbox/peers/flood_peer.py) to each of its four
links, lets each authenticate as the real peer does, then has all four send frames of the
link's largest size as fast as the link takes them (each peer keeps at most two frames of
its own queued), for DURATION seconds.

- "junk" frames are no JSON (refused at their first byte); "empties" frames are messages of
  the system's form full of empty objects, the costliest frame to read (a value built for
  every two bytes).
- resident memory: VmRSS of /proc/<pid>/status sampled every 0.1 s before and during the
  flood (the maximum is printed), and VmHWM at the end. A run whose VmRSS passes
  --rss-cap-mb is stopped there (a build without the bounds grows for as long as the
  flood lasts) and says so.
- controller: the power-fail line (gpio24 of the fake board tree) is pulled low five times
  during the flood and three times once it ended (the first at once); each time, the delay
  from the write to the controller's "sync" (the first step of its power-fail sequence,
  recorded by the sandbox's fake command with its time) is printed. As soon as the flood
  ends (the flooding peers close their sockets), a new client also connects to each link,
  authenticates (answering "RESET" with a new request, as the peers do) and asks
  "SUPERVISION"/"CPU_TEMP": the time from connecting to the answer is printed, or "not
  served" after 10 s.
- backend: the peers of the backend's three client links (controller, middle end,
  historian) bind, the maintenance shell connects; once the flood ends, "PING" on the
  controller link: the time to "PING_ACK"; then "POWER_FAIL": the time to "STOP_ACK" and
  the backend's exit code.

A program, not a test: it prints figures and asserts nothing about them. By default the
frame sizes are this tree's bounds (the controller 16 KiB on every link, the backend 8 MiB
on the historian's link and 256 KiB on the others); for a build without them (all 8 MiB),
pass --frame-bytes all=8388608. Build a release build first (no sanitizer):

    cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF
    cmake --build build/rel -j3
"""

import argparse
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

from flood_peer import FloodPeer, flood_frame  # noqa: E402
from sandbox.harness import Sandbox, unavailable_reason  # noqa: E402

import rig as rigmodule  # noqa: E402

ROLES = tuple(rigmodule.CONTROLLER_ENDPOINTS)  # the controller's links
BACKEND_ROLES = tuple(rigmodule.PEER_ENDPOINTS) + (rigmodule.SHELL,)  # the backend's links


def frame_bytes(options, program, role):
    for key in (program + "." + role, role, program, "all"):
        if key in options.frame_bytes:
            return options.frame_bytes[key]
    return rigmodule.CONTROLLER_FRAME_BYTES if program == "controller" else rigmodule.BACKEND_FRAME_BYTES[role]


def end_flood(peers):
    for peer in peers.values():
        peer.flood(None)


def flood_for(duration, watch, during=None):
    """Lets the flood run for `duration` s, calling during() once after 2 s; False when the
    memory cap was passed first."""
    begin = time.monotonic()
    done = False
    while time.monotonic() - begin < duration:
        if watch.over.wait(0.1):
            return False
        if during is not None and not done and time.monotonic() - begin >= 2.0:
            done = True
            during()
            if watch.over.is_set():
                return False
    return True


def ms(value):
    return "%.0f ms" % (value * 1000.0) if value is not None else "none"


# ---- the controller ----------------------------------------------------------------


def power_fail_delays(rig, count, pause, give_up=None):
    """Pulls the power-fail line low `count` times; the delay to each first "sync" (None
    when none came within 10 s, or once give_up is set)."""
    path = rigmodule.GPIO % rigmodule.POWER_FAIL_LINE + "value"
    delays = []
    for _ in range(count):
        syncs = len(rig.sb.commands("sync"))
        written = time.time()
        rig.sb.write_file(path, "0\n")
        deadline = time.monotonic() + 10.0
        delay = None
        while time.monotonic() < deadline and not (give_up is not None and give_up.is_set()):
            calls = rig.sb.commands("sync")
            if len(calls) > syncs:
                delay = calls[syncs].time - written
                break
            time.sleep(0.005)
        delays.append(delay)
        rig.sb.write_file(path, "1\n")
        time.sleep(pause)
    return delays


def serve_new_clients(rig):
    """A new client on each link, all at once: the time from connecting to the answer of
    "CPU_TEMP" (asked again after each new acceptance), None when not served in 10 s."""
    served = {}

    def serve(role):
        begin = time.monotonic()
        served[role] = None
        client = FloodPeer(rig.sb.ipc_endpoint(rigmodule.CONTROLLER_ENDPOINTS[role]), bind=False,
                           handshake="client", name="new-" + role).start()
        try:
            deadline = begin + 10.0
            while time.monotonic() < deadline:
                if client.wait_authenticated(deadline - time.monotonic()) is None:
                    return
                mark = client.mark()
                client.send_message("SUPERVISION", "CPU_TEMP")
                answered = client.wait_for("SUPERVISION", "CPU_TEMP", timeout=0.5, after=mark)
                if answered is not None:
                    served[role] = answered - begin
                    return
        finally:
            client.stop()

    threads = [threading.Thread(target=serve, args=(role,)) for role in ROLES]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {role: served[role] for role in ROLES}


def run_controller(options, content, workdir):
    result = {"program": "controller", "content": content}
    with Sandbox(workdir=workdir, build_dir=options.build, extensions=[],
                 sys_tree=rigmodule.controller_board()) as sb:
        rig = rigmodule.ControllerRig(sb, sb.workdir)
        controller = rig.start_controller()
        for path in rigmodule.CONTROLLER_ENDPOINTS.values():
            deadline = time.monotonic() + 10
            while not sb.exists(path) and time.monotonic() < deadline:
                time.sleep(0.05)
        time.sleep(0.5)
        result["rss_before_kib"] = rigmodule.status_kib(sb, controller.pid, "VmRSS")
        peers = {role: FloodPeer(sb.ipc_endpoint(rigmodule.CONTROLLER_ENDPOINTS[role]), bind=False,
                                 handshake="client", name=role).start() for role in ROLES}
        try:
            result["authenticated"] = all(peer.wait_authenticated(10) is not None for peer in peers.values())
            frames = {}
            for role, peer in peers.items():
                frames[role] = frame_bytes(options, "controller", role)
                peer.flood(flood_frame(frames[role], content))
            result["frame_bytes"] = frames
            with rigmodule.RssWatch(sb, controller, options.rss_cap_mb * 1024, lambda: end_flood(peers)) as watch:
                during = {}

                def probes():
                    during["delays"] = power_fail_delays(rig, 5, 0.4, watch.over)

                result["within_cap"] = flood_for(options.duration, watch, probes)
                result["power_fail_during"] = during.get("delays", [])
                result["flood_frames_sent"] = {role: peer.flood_sent for role, peer in peers.items()}
                end_flood(peers)
                for peer in peers.values():
                    peer.stop()
                result["rss_flood_max_kib"] = watch.largest_kib
                result["killed"] = watch.killed
            # At once, side by side: new clients on every link, and the power-fail line.
            served = {}
            clients = threading.Thread(target=lambda: served.update(serve_new_clients(rig)))
            clients.start()
            result["power_fail_after"] = power_fail_delays(rig, 3, 0.4, watch.over if watch.killed else None)
            clients.join()
            result["served"] = served
            result["rss_end_kib"] = rigmodule.status_kib(sb, controller.pid, "VmRSS")
            result["hwm_kib"] = rigmodule.status_kib(sb, controller.pid, "VmHWM")
            result["running"] = controller.poll() is None
        finally:
            for peer in peers.values():
                peer.stop()
            rig.close()
    return result


# ---- the backend ---------------------------------------------------------------------


def run_backend(options, content, workdir):
    result = {"program": "backend", "content": content}
    with Sandbox(workdir=workdir, build_dir=options.build, extensions=rigmodule.extensions()) as sb:
        rig = rigmodule.BackendRig(sb, sb.workdir)
        rig.start_database(rigmodule.database({
            "Configuration": [{"_id": 0, "logging": {"level": "warning", "modules": ["all"]}}],
            "FieldbusCatalog": []}))
        peers = {}
        for role in BACKEND_ROLES:
            if role == rigmodule.SHELL:
                endpoint, bind, handshake = rigmodule.SHELL_ENDPOINT, False, "client"
            else:
                endpoint, bind, handshake = rigmodule.PEER_ENDPOINTS[role], True, "server"
            peers[role] = FloodPeer(sb.ipc_endpoint(endpoint), bind=bind, handshake=handshake, name=role).start()
        try:
            backend = rig.backend = sb.start_program([os.path.join(options.build, "bin", "backend")],
                                                     name="backend")
            rig.wait_log("[info] Application started!", timeout=60)
            result["authenticated"] = all(peer.wait_authenticated(20) is not None for peer in peers.values())
            time.sleep(0.5)
            result["rss_before_kib"] = rigmodule.status_kib(sb, backend.pid, "VmRSS")
            frames = {}
            for role, peer in peers.items():
                frames[role] = frame_bytes(options, "backend", role)
                peer.flood(flood_frame(frames[role], content))
            result["frame_bytes"] = frames
            controller = peers["controller"]
            with rigmodule.RssWatch(sb, backend, options.rss_cap_mb * 1024, lambda: end_flood(peers)) as watch:
                result["within_cap"] = flood_for(options.duration, watch)
                result["flood_frames_sent"] = {role: peer.flood_sent for role, peer in peers.items()}
                end_flood(peers)
                result["killed"] = watch.killed
                ended = time.monotonic()
                mark = controller.mark()
                controller.send_message("SUPERVISION", "PING")
                answered = controller.wait_for("SUPERVISION", "PING_ACK", timeout=1 if watch.killed else 60,
                                               after=mark)
                result["ping_after"] = answered - ended if answered is not None else None
                result["rss_flood_max_kib"] = watch.largest_kib
            result["hwm_kib"] = rigmodule.status_kib(sb, backend.pid, "VmHWM")
            mark = controller.mark()
            sent = time.monotonic()
            controller.send_message("SUPERVISION", "POWER_FAIL")
            stopped = controller.wait_for("SUPERVISION", "STOP_ACK", timeout=1 if watch.killed else 30, after=mark)
            result["stop_ack_after"] = stopped - sent if stopped is not None else None
            try:
                result["exit_code"] = backend.wait(1 if watch.killed else 30)
            except Exception:
                result["exit_code"] = "still running"
        finally:
            for peer in peers.values():
                peer.stop()
            rig.close()
    return result


# ---- report --------------------------------------------------------------------------


def kib(value):
    return "%.1f MB" % (value / 1000.0 * 1.024) if value is not None else "n/a"


def delays_text(delays):
    shown = ", ".join(ms(d) for d in delays)
    known = [d for d in delays if d is not None]
    if not known:
        return shown
    return "%s (median %s, max %s)" % (shown, ms(statistics.median(known)), ms(max(known)))


def report(result):
    print("== %s, %s frames (%s)" % (result["program"], result["content"],
                                     ", ".join("%s %d B" % item for item in result["frame_bytes"].items())))
    print("  peers authenticated before the flood: %s" % ("yes" if result["authenticated"] else "NO"))
    print("  frames sent by the flooding peers: %s" % ", ".join("%s %d" % item
                                                                 for item in result["flood_frames_sent"].items()))
    stopped = ""
    if not result["within_cap"]:
        stopped = " (flood STOPPED at the cap%s)" % (", program KILLED at twice the cap" if result["killed"] else "")
    print("  resident memory: %s before, max %s during the flood%s; peak (VmHWM) %s"
          % (kib(result["rss_before_kib"]), kib(result["rss_flood_max_kib"]), stopped, kib(result["hwm_kib"])))
    if result["program"] == "controller":
        print("  power-fail line to \"sync\", during the flood: %s" % delays_text(result["power_fail_during"]))
        print("  power-fail line to \"sync\", once it ended: %s" % delays_text(result["power_fail_after"]))
        print("  new client on each link, connect to CPU_TEMP answer: %s"
              % ", ".join("%s %s" % (role, ms(t) if t is not None else "NOT SERVED")
                          for role, t in result["served"].items()))
        print("  controller still running: %s" % ("yes" if result["running"] else "NO"))
    else:
        print("  PING once the flood ended, to PING_ACK: %s" % ms(result["ping_after"]))
        print("  POWER_FAIL to STOP_ACK: %s; exit code %s" % (ms(result["stop_ack_after"]), result["exit_code"]))
    sys.stdout.flush()


def parse_frame_bytes(texts):
    found = {}
    for text in texts:
        key, _, value = text.partition("=")
        found[key] = int(value)
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "rel"), help="build folder (release)")
    parser.add_argument("--program", choices=("controller", "backend", "both"), default="both")
    parser.add_argument("--content", default="junk,empties", help="kinds of frames: junk, empties (comma list)")
    parser.add_argument("--duration", type=float, default=8.0, help="seconds of flood")
    parser.add_argument("--frame-bytes", action="append", default=[], metavar="LINK=BYTES",
                        help="frame size instead of this tree's bound; LINK: all, controller, backend, a role "
                             "(backend, middleend, historian, maintenanceshell, controller) or PROGRAM.ROLE")
    parser.add_argument("--rss-cap-mb", type=int, default=1024, help="stop a run whose VmRSS passes this")
    parser.add_argument("--workdir", default=None, help="folder for logs (default: a new one under the build)")
    options = parser.parse_args(argv)
    options.frame_bytes = parse_frame_bytes(options.frame_bytes)
    options.build = os.path.abspath(options.build)

    reason = unavailable_reason()
    if reason:
        print("the benchmark runs the programs in the sandbox, which cannot be made here: " + reason, file=sys.stderr)
        return 2
    programs = ("controller", "backend") if options.program == "both" else (options.program,)
    for program in programs:
        if not os.path.exists(os.path.join(options.build, "bin", program)):
            print("missing bin/%s in %s: build first (see the header of this program)" % (program, options.build),
                  file=sys.stderr)
            return 2
    os.environ["TARVO_BUILD_DIR"] = options.build
    os.environ.pop("TARVO_TEST_PLUGIN_DIR", None)
    workdir = options.workdir or os.path.join(options.build, "link-flood-%s" % time.strftime("%Y%m%d-%H%M%S"))
    for program in programs:
        for content in options.content.split(","):
            run = run_controller if program == "controller" else run_backend
            report(run(options, content, os.path.join(workdir, "%s-%s" % (program, content))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
