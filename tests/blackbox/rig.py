"""The programs on the board stand-in: database, peers, applications and the real programs.

Black-box tests and the demo build on this: a sandbox (sandbox/harness) with the
MongoDB stand-in serving a fixture, ZeroMQ peers for the controller, middle end and
historian bound by the test process, and the `backend` binary of the build (BackendRig);
or the `controller` binary on a fake board tree, starting the stand-ins and the backend
through the init scripts, with the test process on any of its links (ControllerRig).
"""

import glob
import json
import os
import sys
import threading

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
for path in (REPO, os.path.join(REPO, "sandbox", "peers"), os.path.join(REPO, "sandbox", "board")):
    if path not in sys.path:
        sys.path.insert(0, path)

import adc_standin  # noqa: E402
from ipc_peer import IpcPeer  # noqa: E402
from sandbox.harness import PIPE, BoardTree, Ready, Sandbox, ServiceSpec, unavailable_reason  # noqa: E402
from sandbox.harness.waiting import wait_until  # noqa: E402

MONGO_STANDIN = os.path.join(REPO, "sandbox", "mongo", "mongo_standin.py")
APP_STANDIN = os.path.join(REPO, "sandbox", "peers", "app_standin.py")
PYTHON = "/usr/bin/python3"
FIXTURES = os.path.join(REPO, "sandbox", "fixtures")
LINE_FIXTURES = os.path.join(REPO, "sandbox", "modbus", "fixtures")
BACKEND_IDENT = "TarvoBackEnd"
CONTROLLER_IDENT = "TarvoController"
# The RS-485 port the fieldbus catalogue of the fixtures names.
MODBUS_PORT = "/dev/ttymxc1"

# Links of the backend: peer role -> endpoint inside the sandbox, bound by the peer.
PEER_ENDPOINTS = {
    "controller": "/tmp/ct-be.ipc",
    "middleend": "/tmp/me-be.ipc",
    "historian": "/tmp/hi-be.ipc",
}
# The maintenance shell's link: the backend binds it, the shell connects and asks
# for the handshake.
SHELL = "maintenanceshell"
SHELL_ENDPOINT = "/tmp/be-ms.ipc"


# Links of the controller: peer role -> endpoint inside the sandbox (the controller binds).
CONTROLLER_ENDPOINTS = {
    "backend": "/tmp/ct-be.ipc",
    "middleend": "/tmp/ct-me.ipc",
    "historian": "/tmp/ct-hi.ipc",
    "maintenanceshell": "/tmp/ct-ms.ipc",
}

# The largest frame each program takes on a link; one byte more closes the connection.
# The controller: InterprocessDevice::mscMaxFrameBytes, on all four links.
CONTROLLER_FRAME_BYTES = 16 * 1024
# The backend, by peer role: InterprocessCommunicationManager::mscLinkBounds (its peers'
# messages take a few hundred bytes), and mscHistorianLinkBounds for the historian, whose
# starting values need 8 MiB (InterprocessDevice::mscFrameSizeLimit).
BACKEND_FRAME_BYTES = {"controller": 256 * 1024, "middleend": 256 * 1024, "historian": 8 * 1024 * 1024,
                       SHELL: 256 * 1024}


def link_connections(rig, process):
    """Connections each bound link of the running program keeps in their handshake at most
    (LinkDoor::Link::ConnectionBound): a 24th of its open files, between 64 and 256."""
    for line in rig.sb.read_text("/proc/%d/limits" % process.pid).splitlines():
        if line.startswith("Max open files"):
            soft = line.split()[3]
            return 256 if soft == "unlimited" else max(64, min(256, int(soft) // 24))
    raise AssertionError("no open-file limit in /proc/%d/limits" % process.pid)

# A sanitizer build keeps freed blocks in a quarantine (256 MB by default): with a small one
# the resident memory of a program shows what the program itself holds.
SMALL_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                           "quarantine_size_mb=4"]))}

# The controller's on-board I/O in the board tree.
GPIO = "/sys/class/gpio/gpio%d/"
POWER_FAIL_LINE, COM1_LINE, STATUS_INPUT_1, STATUS_INPUT_2, RELAY = 24, 234, 241, 240, 244
COUNTER_INPUT_1 = "/sys/class/counter/input2/"  # counter input 1 is the device named input2
COUNTER_INPUT_2 = "/sys/class/counter/input1/"
CONVERTER = "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0/"
ANALOG_OUTPUT = "/sys/bus/iio/devices/device1/"
POWER_LED, MODBUS_LED = 5, 1
SD_CARD = "/media/sd-mmcblk1p1"


def build_dir():
    path = os.environ.get("TARVO_BUILD_DIR")
    if not path:
        raise RuntimeError("TARVO_BUILD_DIR names the build folder")
    return path


def extensions(*extra_dirs):
    """Plug-in files by name: the build's plug-ins, then test plug-ins (later wins)."""
    found = {}
    folders = [os.path.join(build_dir(), "extensions")]
    test_plugins = os.environ.get("TARVO_TEST_PLUGIN_DIR")
    if test_plugins:
        folders.append(test_plugins)
    folders.extend(extra_dirs)
    for folder in folders:
        for library in sorted(glob.glob(os.path.join(folder, "lib*.so"))):
            found[os.path.basename(library)] = library
    return found


def database(collections=None, failures=None, base=None):
    """A database fixture: a named file of sandbox/fixtures, with collections replaced."""
    content = {"database": "MiddleEndDb", "collections": {}}
    if base:
        with open(os.path.join(FIXTURES, base)) as source:
            content = json.load(source)
    content.setdefault("collections", {})
    for name, documents in (collections or {}).items():
        content["collections"][name] = documents
    if failures:
        content["failures"] = dict(failures)
    return content


# A database with no catalogue: the backend runs and answers, and has nothing to poll.
EMPTY_DATABASE = database({"Configuration": [{"_id": 0, "logging": {"level": "debug", "modules": ["all"]}}],
                           "FieldbusCatalog": []})


class BackendRig:
    """Starts and stops what a black-box test of the backend needs, in one sandbox."""

    def __init__(self, sandbox, workdir):
        self.sb = sandbox
        self.workdir = str(workdir)
        self.peers = {}
        self.backend = None
        self.db = None

    # ---- stand-ins ---------------------------------------------------------

    def start_database(self, content):
        """Serves the fixture (a dict, see database()) on 127.0.0.1:27017."""
        path = os.path.join(self.workdir, "middleenddb.json")
        with open(path, "w") as out:
            json.dump(content, out, indent=1)
        spec = ServiceSpec("mongodb", ["/usr/bin/python3", MONGO_STANDIN, "--fixture", path, "--control"],
                           ready=Ready.tcp(27017), stdin=PIPE)
        self.db = self.sb.start_service(spec)
        return self.db

    def load_database(self, content):
        """Serves another database from now on (a dict, see database())."""
        self._loads = getattr(self, "_loads", 0) + 1
        path = os.path.join(self.workdir, "middleenddb-%d.json" % self._loads)
        with open(path, "w") as out:
            json.dump(content, out, indent=1)
        self.database_command("load %s" % path)

    def database_command(self, command):
        """One control command of the stand-in ("stop", "start", "hangup", "load FILE", ...)."""
        answered = self.db.stdout().count("OK\n")
        self.db.write(command + "\n")

        def done():
            if "ERROR" in self.db.stdout():
                raise AssertionError("the stand-in refused %r: %s" % (command, self.db.stdout()[-500:]))
            return self.db.stdout().count("OK\n") > answered

        wait_until(done, 10, lambda: "the stand-in to do %r: %s" % (command, self.db.stdout()[-500:]))

    def start_peers(self, *roles, **options):
        """Binds the peers the backend connects to; they answer its handshake. The
        maintenance shell (SHELL, only when named) connects to the backend instead.
        Options of IpcPeer override these (handshake=None: the test does it)."""
        for role in roles or tuple(PEER_ENDPOINTS):
            shell = role == SHELL
            settings = dict(bind=not shell, handshake="client" if shell else "server", name=role,
                            record_path=os.path.join(self.workdir, role + ".jsonl"))
            settings.update(options)
            peer = IpcPeer(self.sb.ipc_endpoint(SHELL_ENDPOINT if shell else PEER_ENDPOINTS[role]), **settings)
            self.peers[role] = peer.start()
        return self.peers

    def peer(self, role):
        return self.peers[role]

    # ---- the program -------------------------------------------------------

    def start_backend(self, env=None, nofile=None):
        """The backend, with the variables of `env` added to its environment and the
        open-file limits `nofile` (soft, hard) when given."""
        argv = [os.path.join(build_dir(), "bin", "backend")]
        if nofile:
            argv = ["prlimit", "--nofile=%d:%d" % tuple(nofile), "--"] + argv
        self.backend = self.sb.start_program(argv, name="backend", env=env)
        return self.backend

    def start_system(self, content, timeout=30, roles=()):
        """Database, the peers (by default the three the backend connects to) and the
        backend, started and authenticated."""
        self.start_database(content)
        self.start_peers(*roles)
        self.start_backend()
        self.wait_log("[info] Application started!", timeout=timeout)
        for peer in self.peers.values():
            peer.wait_authenticated(timeout)
        return self

    def report_input(self, msg_type, value):
        """The controller's report of an on-board input ("IOUPDCI1", ...), its
        "value" as the controller sends it (a text, or a bool for a status input)."""
        self.peer("controller").send("IO", msg_type, {"value": value})

    def answer_starting_values(self, values, timeout=20):
        """Plays the historian: waits until its "DATA_INIT" requests named every
        (product, channel, service) of `values`, a dict of those to (value, status),
        then answers them in one "DATA_INIT"."""
        historian = self.peer("historian")

        def asked():
            named = set()
            for frame in historian.received("VIRTUALPRODUCT", "DATA_INIT"):
                for product in frame.parameters.get("products", []):
                    for service in product.get("services", []):
                        named.add((product.get("productId"), service.get("channelId"), service.get("serviceId")))
            return set(values) <= named

        wait_until(asked, timeout, lambda: "DATA_INIT requests for %s; received: %s"
                   % (sorted(values), [f.text for f in historian.received("VIRTUALPRODUCT", "DATA_INIT")]))
        historian.send("VIRTUALPRODUCT", "DATA_INIT", {"products": [
            {"productId": product, "channelId": channel, "serviceId": service, "value": value, "status": status}
            for (product, channel, service), (value, status) in sorted(values.items())]})

    def wait_log(self, text, timeout=20, **kwargs):
        kwargs.setdefault("ident", BACKEND_IDENT)
        return self.sb.wait_for_log(text, timeout=timeout, **kwargs)

    def log_texts(self, after=0):
        """The backend's log lines, from the position `after` on (see log_mark())."""
        return [line.text for line in self.sb.syslog_lines(ident=BACKEND_IDENT, after=after)]

    def log_mark(self):
        """Position of the next log line, for log_texts() and wait_log(after=...)."""
        return self.sb.log_mark()

    def power_fail(self, timeout=20):
        """The controller's stop request; returns the backend's exit code."""
        controller = self.peer("controller")
        controller.send("SUPERVISION", "POWER_FAIL")
        controller.wait_for("SUPERVISION", "STOP_ACK", timeout=timeout)
        return self.backend.wait(timeout)

    def close(self):
        if self.backend is not None and self.backend.poll() is None:
            self.backend.stop(5)
        for peer in self.peers.values():
            peer.stop()
        self.peers = {}


def shared_system(workdir, line, content):
    """Generator behind a test module's shared system: a sandbox holding the simulated line
    (a fixture, see ModbusLine), the database content, the three peers and the backend.
    Yields (rig, line); at the end the backend must still run and stop in order. Skips the
    module where no sandbox can be made."""
    reason = unavailable_reason()
    if reason:
        import pytest
        pytest.skip("no sandbox on this machine: %s" % reason)
    sb = Sandbox(workdir=workdir, build_dir=build_dir(), extensions=extensions()).start()
    rig = BackendRig(sb, sb.workdir)
    try:
        simulated = ModbusLine(rig, line)
        rig.start_system(content)
        yield rig, simulated
        # Whatever the tests saw, the backend ends in order.
        assert rig.backend.poll() is None, "the backend ended with %s" % rig.backend.returncode
        assert rig.power_fail() == 0
    finally:
        rig.close()
        sb.close()


def status_kib(sb, pid, key):
    """A figure of /proc/<pid>/status inside the sandbox in KiB ("VmRSS", "VmHWM"); None once
    the process ended."""
    try:
        for line in sb.read_text("/proc/%d/status" % pid).splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


class Sampler:
    """While the block runs, calls sample() every `interval` seconds on a thread of its own."""

    def __init__(self, interval):
        self.interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def sample(self):
        raise NotImplementedError

    def _run(self):
        while True:
            self.sample()
            if self._stop.wait(self.interval):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class RssWatch(Sampler):
    """While the block runs, samples a program's resident memory (VmRSS, KiB) every `interval`
    seconds into `samples`; `largest_kib` is the largest (None before any).

    With `cap_kib`: once a sample passes it, `over` is set and on_over() called (once); a program
    that still grows to twice the cap is killed (`killed`): the machine's memory is not a test's
    to take."""

    def __init__(self, sb, process, cap_kib=None, on_over=None, interval=0.1):
        super().__init__(interval)
        self.sb, self.process, self.cap_kib, self.on_over = sb, process, cap_kib, on_over
        self.samples = []
        self.over = threading.Event()
        self.killed = False

    @property
    def largest_kib(self):
        return max(self.samples, default=None)

    def sample(self):
        rss = status_kib(self.sb, self.process.pid, "VmRSS")
        if rss is not None:
            self.samples.append(rss)
            self._check_cap(rss)

    def _check_cap(self, rss):
        if self.cap_kib is None:
            return
        if rss > self.cap_kib and not self.over.is_set():
            self.over.set()
            if self.on_over is not None:
                self.on_over()
        if rss > 2 * self.cap_kib and not self.killed:
            self.killed = True
            self.process.kill()


def controller_board(power=1, com1=1, status_inputs=(0, 0), counts=(0, 0), converter="0"):
    """The board files the controller reads and writes: its GPIO lines, the two counters, the
    converter, the analogue output, the power and Modbus LEDs and the thermal zone. Plain files
    (the harness's BoardTree): a converter read gives `converter` whatever channel was chosen;
    ControllerRig.start_converter makes the channels differ."""
    tree = BoardTree()
    for line, value in ((POWER_FAIL_LINE, power), (COM1_LINE, com1), (STATUS_INPUT_1, status_inputs[0]),
                        (STATUS_INPUT_2, status_inputs[1])):
        tree.gpio(line, value=value)
    tree.gpio(RELAY, value=1, direction="out")
    tree.counter(COUNTER_INPUT_1, mode="gpio", count=counts[0]).counter(COUNTER_INPUT_2, mode="gpio", count=counts[1])
    tree.attributes(CONVERTER, ending="single", configuration="0x0000", value=converter)
    tree.attributes(ANALOG_OUTPUT, gain=0, vref="internal", pull_down="up", all_out_mv="1")
    for number in (POWER_LED, MODBUS_LED):
        for colour in ("green", "red", "orange"):
            tree.led("led-%s-%d" % (colour, number))
    tree.thermal_zone(temp=45000, hot=95000, critical=105000)
    return tree


def led_state(sb, number):
    """What an LED of the board shows: "off", or a colour, with " blinking" for the timer trigger."""
    shown = []
    for colour in ("green", "red", "orange"):
        folder = "/sys/class/leds/led-%s-%d/" % (colour, number)
        if sb.read_text(folder + "brightness").strip() == "1":
            blinking = sb.read_text(folder + "trigger").strip() == "timer"
            shown.append(colour + (" blinking" if blinking else ""))
    return ", ".join(shown) or "off"


def read_records(path):
    """The frames of a peer's record file (see sandbox/peers), as Frames of ipc_peer."""
    from ipc_peer import Frame

    frames = []
    try:
        with open(path, encoding="utf-8") as record:
            lines = record.read().splitlines()
    except FileNotFoundError:
        return frames
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue  # a line still being written
        frame = Frame(entry["dir"], entry["text"].encode("utf-8"), 0.0)
        frame.time = entry["t"]
        frame.wall_time = entry["wall"]
        frames.append(frame)
    return frames


class ControllerRig:
    """The real controller on a fake board tree, with its init scripts starting the stand-ins
    (or the real backend) and the test process on any of its links."""

    def __init__(self, sandbox, workdir):
        self.sb = sandbox
        self.workdir = str(workdir)
        self.controller = None
        self.peers = {}
        self.converter = None

    # ---- what the init scripts start --------------------------------------------

    def app_spec(self, role, *flags):
        """The stand-in of the middle end, historian or maintenance shell (sandbox/peers/app_standin.py)."""
        return ServiceSpec(role, [PYTHON, APP_STANDIN, "--role", role, "--system", "--record-dir", self.workdir]
                           + list(flags))

    def database_spec(self, content=None):
        """The MongoDB stand-in serving content (see database(); empty by default)."""
        path = os.path.join(self.workdir, "middleenddb.json")
        with open(path, "w") as out:
            json.dump(content if content is not None else database(), out, indent=1)
        return ServiceSpec("mongodb", [PYTHON, MONGO_STANDIN, "--fixture", path])

    def backend_spec(self):
        return ServiceSpec("backend", [os.path.join(build_dir(), "bin", "backend")])

    def start_converter(self, values):
        """The converter stand-in (sandbox/board): each configuration word reads its own text. It
        runs in this process, on the sandbox's converter folder (see adc_standin.py why)."""
        reason = adc_standin.unavailable_reason()
        if reason:
            raise RuntimeError(reason)
        self.converter = adc_standin.Converter(self.sb.host_path(CONVERTER.rstrip("/")), values).start()
        return self.converter

    def set_converter(self, word, text):
        self.converter.set(word, text)

    # ---- the program -------------------------------------------------------------

    def start_controller(self, level=None, modules=("all",), sd_card=True, speed=None, env=None, nofile=None):
        """The controller, run from a folder holding its "logger.conf" when a level is given;
        with the SD card's folder in place unless sd_card is False; with its clocks running
        `speed` times faster (faketime) when given, so that its 30 s waits take 30/speed s;
        with the variables of `env` added to its environment; with the open-file limits
        `nofile` (soft, hard) when given."""
        if sd_card:
            self.sb.make_dirs(SD_CARD)
        folder = os.path.join(self.workdir, "controller")
        os.makedirs(folder, exist_ok=True)
        conf = os.path.join(folder, "logger.conf")
        if level is not None:
            with open(conf, "w") as out:
                json.dump({"level": level, "modules": list(modules)}, out)
        elif os.path.exists(conf):
            os.unlink(conf)
        argv, env = [os.path.join(build_dir(), "bin", "controller")], dict(env or {})
        if nofile:
            argv = ["prlimit", "--nofile=%d:%d" % tuple(nofile), "--"] + argv
        if speed:
            argv = ["faketime", "-f", "+0 x%g" % speed] + argv
            # A sanitizer runtime wants to come first; the clock library is preloaded before it.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS")),
                                                         "verify_asan_link_order=0"]))
        self.controller = self.sb.start_program(argv, name="controller", cwd=folder, env=env)
        return self.controller

    def start_system(self, content=None, level=None, speed=None, scripts=None):
        """The board as it starts: init scripts for the database stand-in (content, see
        database(); an empty catalogue by default), the middle-end and historian stand-ins and
        the real backend (`scripts` puts other ServiceSpecs in, by name); then the controller,
        which starts them in that order. Returns once the backend has started and the power LED
        shows that everything runs."""
        specs = {"mongodb": self.database_spec(content or database(base="empty-database.json")),
                 "middleend": self.app_spec("middleend"), "historian": self.app_spec("historian"),
                 "backend": self.backend_spec()}
        specs.update(scripts or {})
        for name, spec in specs.items():
            self.sb.set_init_script(name, spec)
        self.start_controller(level=level, speed=speed)
        self.sb.wait_for_log("[info] Application started!", ident=BACKEND_IDENT, timeout=60)
        wait_until(lambda: led_state(self.sb, POWER_LED) == "green", 60,
                   lambda: "the power LED to turn green; it is %s; init calls: %s"
                   % (led_state(self.sb, POWER_LED), self.init_calls()))
        return self

    def connect(self, role, **options):
        """The test process as the peer `role` on the controller's link; started."""
        options.setdefault("handshake", "client")
        peer = IpcPeer(self.sb.ipc_endpoint(CONTROLLER_ENDPOINTS[role]), bind=False, name=role,
                       record_path=os.path.join(self.workdir, "test-%s.jsonl" % role), **options)
        self.peers[role] = peer.start()
        return peer

    def wait_log(self, text, timeout=20, **kwargs):
        kwargs.setdefault("ident", CONTROLLER_IDENT)
        return self.sb.wait_for_log(text, timeout=timeout, **kwargs)

    def log_texts(self, after=0):
        return [line.text for line in self.sb.syslog_lines(ident=CONTROLLER_IDENT, after=after)]

    # ---- what the stand-ins saw ----------------------------------------------------

    def app_frames(self, role, link="controller"):
        """Frames of a stand-in's link ("controller" or "backend"), oldest first."""
        return read_records(os.path.join(self.workdir, "%s-%s.jsonl" % (role, link)))

    def wait_app_frame(self, role, identifier, msg_type, direction="in", link="controller", timeout=30):
        def found():
            return next((f for f in self.app_frames(role, link)
                         if f.direction == direction and f.matches(identifier, msg_type)), None)

        return wait_until(found, timeout, lambda: "%s to %s %s/%s on its %s link; frames: %s"
                          % (role, "receive" if direction == "in" else "send", identifier, msg_type, link,
                             [f.text[:200] for f in self.app_frames(role, link)[-8:]]))

    def init_calls(self):
        """Init-script calls as "name action...", oldest first."""
        return [" ".join([call.name] + list(call.args)) for call in self.sb.commands(kind="init.d")]

    def close(self):
        for peer in self.peers.values():
            peer.stop()
        self.peers = {}
        if self.converter is not None:
            self.converter.close()
            self.converter = None


class RecordedFrame:
    """One frame the simulated line received: times in seconds on the host's monotonic
    clock (time.monotonic()), the request and its answer (None when unanswered)."""

    __slots__ = ("arrival", "request", "answer", "answered")

    def __init__(self, arrival, request, answer, answered):
        self.arrival, self.request, self.answer, self.answered = arrival, request, answer, answered

    @property
    def slave(self):
        return self.request[0]

    @property
    def function(self):
        return self.request[1]

    def read_range(self):
        """(first register, count) of a register read (functions 3 and 4), else None."""
        if self.function in (3, 4) and len(self.request) == 8:
            return (self.request[2] << 8 | self.request[3], self.request[4] << 8 | self.request[5])
        return None

    def registers(self):
        """Register values of a good answer to a read, by register address; else {}."""
        span = self.read_range()
        answer = self.answer
        if span is None or not answer or len(answer) < 5 or answer[1] != self.function or answer[2] != 2 * span[1]:
            return {}
        return {span[0] + i: answer[3 + 2 * i] << 8 | answer[4 + 2 * i] for i in range(span[1])}

    def __repr__(self):
        return "RecordedFrame(%.6f %s%s)" % (self.arrival, self.request.hex(" "),
                                               " > " + self.answer.hex(" ") if self.answer is not None else " -")


def read_frames(path):
    """The frames of a simulator's record file (see sandbox/modbus/README.md), in order."""
    frames = []
    origin = 0.0
    try:
        with open(path) as record:
            lines = record.read().splitlines()
    except FileNotFoundError:
        return frames
    for line in lines:
        if line.startswith("# start "):
            origin = int(line.split()[2]) / 1e6
            continue
        words = line.split()
        if len(words) < 2 or line.startswith("#"):
            continue
        if ">" in words:
            split = words.index(">")
            if not words[-1].startswith("@"):
                continue  # a line still being written
            request, answer = words[1:split], words[split + 1:-1]
            answered = origin + int(words[-1][1:]) / 1e6
        elif words[-1] == "-":
            request, answer, answered = words[1:-1], None, None
        else:
            continue
        frames.append(RecordedFrame(origin + int(words[0]) / 1e6, bytes.fromhex("".join(request)),
                                    bytes.fromhex("".join(answer)) if answer is not None else None, answered))
    return frames


class ModbusLine:
    """The simulated RS-485 line of a sandbox (sandbox/modbus), its port linked to the
    catalogue's port name; every frame recorded in the workdir."""

    def __init__(self, rig, fixture, name="modbus", port=MODBUS_PORT):
        """fixture: a dict (see sandbox/modbus/README.md) or a file name of sandbox/modbus/fixtures."""
        self.rig = rig
        if isinstance(fixture, dict):
            path = os.path.join(rig.workdir, name + "-line.json")
            with open(path, "w") as out:
                json.dump(fixture, out, indent=1)
        else:
            path = os.path.join(LINE_FIXTURES, fixture)
        self.record_path = os.path.join(rig.workdir, name + "-frames.log")
        simulator = os.path.join(build_dir(), "sandbox", "modbus", "modbus_slave_sim")
        spec = ServiceSpec(name, [simulator, "--fixture", path, "--link", port, "--record", self.record_path],
                           ready=Ready.output("device "), stdin=PIPE)
        self.process = rig.sb.start_service(spec)

    def command(self, text, timeout=10):
        """One control command (e.g. "silent 7 1"); returns its answer line."""
        answered = self.process.stdout().count("\n")
        self.process.write(text + "\n")
        lines = wait_until(lambda: self.process.stdout().split("\n")[answered:-1], timeout,
                           lambda: "the simulator's answer to %r: %s" % (text, self.process.output_tail()))
        if lines[0].startswith("ERROR"):
            raise AssertionError("simulator refused %r: %s" % (text, lines[0]))
        return lines[0]

    def frames(self, after=0.0):
        """Recorded frames whose first byte arrived after the monotonic time `after`."""
        return [frame for frame in read_frames(self.record_path) if frame.arrival > after]

    def wait_frames(self, predicate, count=1, after=0.0, timeout=20, what="matching frames"):
        """Waits until `count` recorded frames (after `after`) satisfy predicate; returns them."""
        def found():
            return [frame for frame in self.frames(after) if predicate(frame)]

        def enough():
            frames = found()
            return frames if len(frames) >= count else None

        return wait_until(enough, timeout, lambda: "%d %s on the line (found %d; last frames: %s)"
                          % (count, what, len(found()), self.frames(after)[-8:]), interval=0.05)


def line_slaves(fixture):
    """The slaves of a line fixture of sandbox/modbus/fixtures, by address."""
    with open(os.path.join(LINE_FIXTURES, fixture)) as source:
        return {slave["address"]: slave for slave in json.load(source)["slaves"]}


def line_fixture(slaves):
    """A line fixture (a dict for ModbusLine) from slaves by address."""
    return {"slaves": [dict(slaves[address], address=address) for address in sorted(slaves)]}


def setting_value(frame, product_id, channel, setting):
    """The value of one setting in a "SETTINGS_UPDATE" frame, None when it holds none."""
    if not frame.matches("VIRTUALPRODUCT", "SETTINGS_UPDATE"):
        return None
    for product in frame.parameters.get("products", []):
        if product.get("productId") == product_id:
            for item in product.get("data", []):
                if item.get("channelId") == channel and item.get("settingId") == setting:
                    return item["value"]
    return None


def wait_frame(peer, predicate, after=0, timeout=20, what="a matching message"):
    """The first frame received by peer (from its index `after` on, see mark())
    that satisfies predicate; a predicate that raises on a frame does not match."""
    def matches(frame):
        try:
            return predicate(frame)
        except (KeyError, TypeError, AttributeError, IndexError, ValueError):
            return False

    return wait_until(lambda: next((f for f in peer.received()[after:] if matches(f)), None), timeout,
                      lambda: "%s to receive %s; last received: %s"
                      % (peer.name, what, [f.text[:300] for f in peer.received()[after:][-8:]]))


def mark(peer):
    """Index of the next frame peer receives (for wait_frame and messages_since)."""
    return len(peer.received())


def index_of(lines, fragment, start=0):
    for position in range(start, len(lines)):
        if fragment in lines[position]:
            return position
    raise AssertionError("%r not in log after line %d:\n%s" % (fragment, start, "\n".join(lines)))


# ---- alarms and the Modbus LED ------------------------------------------------


def alarm_occurrences(peer, event_id=None, after=0):
    """Parameters of the "EVENT"/"ALARM" occurrences peer received (from its index
    `after` on), oldest first; only those of one event when event_id is given."""
    return [frame.parameters for frame in peer.received()[after:]
            if frame.matches("EVENT", "ALARM") and event_id in (None, frame.parameters.get("EventId"))]


def wait_alarm(peer, event_id, status, after=0, timeout=20):
    """The first occurrence of that event with that "AlarmStatus" (from index `after` on)."""
    frame = wait_frame(peer, lambda f: f.matches("EVENT", "ALARM") and f.parameters["EventId"] == event_id
                       and f.parameters["AlarmStatus"] == status, after=after, timeout=timeout,
                       what="alarm occurrence of event %d with status %d" % (event_id, status))
    return frame.parameters


def led_states(controller, after=0):
    """The "ModbusLedState" values the controller received, in order."""
    return [frame.parameters["ModbusLedState"] for frame in controller.received()[after:]
            if frame.matches("IHM", "MODBUSLED")]


def open_descriptors(rig, process):
    return len(rig.sb.listdir("/proc/%d/fd" % process.pid))


def cpu_ticks(rig, process):
    """User and system clock ticks the process has taken so far (/proc/<pid>/stat)."""
    text = rig.sb.read_text("/proc/%d/stat" % process.pid)
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


class DescriptorWatch(Sampler):
    """While the block runs, the largest number of descriptors the process holds open."""

    def __init__(self, rig, process):
        super().__init__(0.05)
        self.rig, self.process, self.largest = rig, process, 0

    def sample(self):
        try:
            self.largest = max(self.largest, open_descriptors(self.rig, self.process))
        except Exception:  # noqa: BLE001 (the process ended: the test says so)
            pass


# A second copy of a peer, or one that its supervisor restarts in a loop, as a process of
# its own: 40 newcomers, each connecting, asking for authentication, staying 0.1 s and
# closing; then for 6 s newcomers as fast as one thread makes them, each closing 5 ms
# after its request. Prints how many came.
NEWCOMERS = """
import sys, time, zmq
endpoint, request = sys.argv[1], sys.argv[2].encode()
context = zmq.Context()
count = 0

def one(stay):
    newcomer = context.socket(zmq.PAIR)
    newcomer.setsockopt(zmq.LINGER, 1000)  # its request still crosses once it is closed
    newcomer.connect(endpoint)
    newcomer.send(request)
    time.sleep(stay)
    newcomer.close()

for _ in range(40):
    one(0.1)
    count += 1
end = time.monotonic() + 6
while time.monotonic() < end:
    one(0.005)
    count += 1
context.term()
print(count)
"""
