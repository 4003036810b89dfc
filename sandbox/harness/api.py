"""The test side of the sandbox: starts it, talks to its agent, reads what it captured.

    with Sandbox(workdir=tmp_path / "sb", build_dir=build) as sb:
        sb.start_service("mongo", [...], ready=Ready.tcp(27017))
        backend = sb.start_program([build + "/bin/backend"])
        sb.wait_for_log("[info] Application started!")

Everything the programs do stays in the sandbox's namespaces; on the host only `workdir` is
written: syslog.jsonl (the /dev/log capture), commands.jsonl (calls of the fake commands and
init scripts), out/ (the programs' stdout and stderr) and agent.log.
"""

import base64
import dataclasses
import errno
import ipaddress
import json
import os
import posixpath
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import board, isolation, logcapture, waiting
from .waiting import wait_until

HARNESS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(os.path.dirname(HARNESS_DIR))
PYTHON = "/usr/bin/python3"
# Default waits for a start or an event. Generous: a loaded test machine (sanitizers, two
# cores, tests side by side) can take many seconds to start a Python stand-in, and a wait
# ends as soon as what it waits for comes.
START_WAIT = 60.0
EVENT_WAIT = 30.0
EXTENSION_DIR = "/root/app/tarvo/backend/extensions"
DEFAULT_INIT_SCRIPTS = ("mongodb", "middleend", "historian", "backend")
COVERED = ("/tmp", "/root", "/media", "/run", "/sys", "/dev", "/etc/init.d", "/proc")
PASSED_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
BOOT = ("import sys; sys.path.insert(0, sys.argv[1]); "
        "from sandbox.harness import agent; sys.exit(agent.main(sys.argv[2:]))")
POLL = 0.01
PIPE = "pipe"  # stdin=PIPE: the test writes to the program's stdin with Process.write()


class SandboxError(Exception):
    """The sandbox failed to do what was asked."""


class SandboxUnavailable(SandboxError):
    """This machine cannot make the sandbox (not root, no unshare, namespaces not permitted)."""


class IsolationError(SandboxError):
    """The sandbox refused: it is not, or no longer, isolated from the machine."""


class ServiceError(SandboxError):
    """A service exited or did not get ready in time."""


class WaitTimeout(SandboxError, waiting.WaitTimeout):
    """An awaited log line, output, command call or exit did not come in time."""


def _raise_for(reply):
    kind, message = reply.get("kind"), reply.get("error", "failed")
    if kind == "isolation":
        raise IsolationError(message)
    if kind == "os":
        if reply.get("filename"):
            raise OSError(reply.get("errno") or errno.EIO, message, reply["filename"])
        raise OSError(reply.get("errno") or errno.EIO, message)
    if kind == "value":
        raise ValueError(message)
    raise SandboxError(message)


class _Channel:
    """One request line out, one answer line back, under a lock; never waits forever."""

    def __init__(self, proc):
        self._w = proc.stdin.fileno()
        self._r = proc.stdout.fileno()
        self._buf = b""
        self._lock = threading.Lock()
        self._next = 0

    def read_message(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SandboxError("the sandbox agent did not answer within %.0f s" % timeout)
            ready, _, _ = select.select([self._r], [], [], left)
            if ready:
                chunk = os.read(self._r, 1 << 20)
                if not chunk:
                    raise SandboxError("the sandbox agent is gone")
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return json.loads(line)

    def send(self, message):
        data = memoryview((json.dumps(message) + "\n").encode())
        try:
            while data:
                data = data[os.write(self._w, data):]
        except (BrokenPipeError, OSError) as e:
            raise SandboxError("the sandbox agent is gone: %s" % e)

    def call(self, op, timeout=30, **args):
        with self._lock:
            self._next += 1
            self.send(dict(args, id=self._next, op=op))
            reply = self.read_message(timeout)
        if not reply.get("ok"):
            _raise_for(reply)
        return reply.get("result") or {}


@dataclasses.dataclass(frozen=True)
class ServiceSpec:
    """How to run one stand-in: a command line inside the sandbox and when it counts as ready."""
    name: str
    argv: list
    ready: object = None
    env: dict = None
    cwd: str = "/"
    ready_timeout: float = START_WAIT
    stdin: object = None
    # As an init script: its "start" returns this many seconds after starting the program.
    start_returns_after: float = 0


class Ready:
    """Readiness checks for start_service; any callable(sandbox, process) -> bool works too."""

    class Check:
        def __init__(self, description, test):
            self.description, self.test = description, test

        def __call__(self, sb, process):
            return self.test(sb, process)

        def __str__(self):
            return self.description

    @classmethod
    def tcp(cls, port, host="127.0.0.1"):
        return cls.Check("a listener on %s:%d" % (host, port),
                         lambda sb, p: sb.can_connect_tcp(port, host))

    @classmethod
    def unix(cls, path):
        """A stream socket accepting connections (not for a ZeroMQ PAIR endpoint: use file())."""
        return cls.Check("a listener on %s" % path, lambda sb, p: sb.can_connect_unix(path))

    @classmethod
    def file(cls, path):
        return cls.Check("the file %s" % path, lambda sb, p: sb.exists(path))

    @classmethod
    def output(cls, text, stream="stdout"):
        return cls.Check("%r on its %s" % (text, stream),
                         lambda sb, p: text in (p.stdout() if stream == "stdout" else p.stderr()))

    @classmethod
    def log(cls, text, ident=None):
        return cls.Check("the log line %r" % text, lambda sb, p: sb.find_log(text, ident=ident) is not None)

    @classmethod
    def all_of(cls, *checks):
        return cls.Check(" and ".join(map(str, checks)), lambda sb, p: all(c(sb, p) for c in checks))


@dataclasses.dataclass(frozen=True)
class FakeCall:
    """One call of a fake command (kind "command") or fake init script (kind "init.d")."""
    kind: str
    name: str
    path: str
    args: list
    time: float
    pid: int


class Process:
    """A program running in the sandbox. `pid` is its pid inside the sandbox."""

    def __init__(self, sb, pid, name, argv, stdout_path, stderr_path):
        self._sb = sb
        self.pid, self.name, self.argv = pid, name, argv
        self.stdout_path, self.stderr_path = stdout_path, stderr_path
        self._code = None

    def __repr__(self):
        return "<Process %s pid %d %s>" % (self.name, self.pid, "running" if self.poll() is None else
                                            "exit %s" % self._code)

    def poll(self):
        """Exit code (negative: killed by that signal), or None while it runs."""
        if self._code is None and not self._sb.closed:
            status = self._sb._call("status", pid=self.pid)
            if not status["running"]:
                self._code = status["returncode"]
        return self._code

    @property
    def returncode(self):
        return self.poll()

    def wait(self, timeout=None):
        def ended():
            if self._sb.closed and self.poll() is None:
                raise SandboxError("the sandbox was closed while %s ran" % self.name)
            return self.poll() is not None

        wait_until(ended, float("inf") if timeout is None else timeout,
                   lambda: "%s (pid %d) to end: it still runs\n%s" % (self.name, self.pid, self.output_tail()),
                   interval=0.1, error=WaitTimeout)
        return self._code

    def signal(self, sig, group=False):
        """True when delivered. `group` reaches the children it left in its session too."""
        if self.poll() is not None:
            return False
        return self._sb._call("signal", pid=self.pid, signal=int(sig), group=group)["delivered"]

    def write(self, data):
        """Write to its stdin (started with stdin=PIPE)."""
        if isinstance(data, str):
            data = data.encode()
        self._sb._call("stdin", pid=self.pid, data=base64.b64encode(data).decode())

    def close_stdin(self):
        self._sb._call("stdin", pid=self.pid, data="", close=True)

    def terminate(self):
        return self.signal(signal.SIGTERM)

    def kill(self):
        return self.signal(signal.SIGKILL, group=True)

    def stop(self, timeout=5.0):
        """SIGTERM, then SIGKILL to its whole session after `timeout`; returns the exit code."""
        if self.poll() is None:
            self.signal(signal.SIGTERM)
            try:
                return self.wait(timeout)
            except WaitTimeout:
                self.kill()
        return self.wait(10)

    def _read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._read(self.stdout_path)

    def stderr(self):
        return self._read(self.stderr_path)

    def output_tail(self, lines=20):
        parts = []
        for label, text in (("stdout", self.stdout()), ("stderr", self.stderr())):
            if text.strip():
                parts.append("--- %s of %s:\n%s" % (label, self.name, "\n".join(text.splitlines()[-lines:])))
        return "\n".join(parts)

    def wait_for_output(self, text, timeout=EVENT_WAIT, stream="stdout"):
        wait_until(lambda: text in (self.stdout() if stream == "stdout" else self.stderr()), timeout,
                   lambda: "%r on the %s of %s\n%s" % (text, stream, self.name, self.output_tail()),
                   interval=POLL, error=WaitTimeout)


def _under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _check_host_path(path, what):
    path = os.path.realpath(str(path))
    for covered in COVERED + ("/",):
        if _under(covered, path):
            raise ValueError("%s %s would cover %s in the sandbox" % (what, path, covered))
    for folder in ("/proc", "/sys", "/dev", "/run"):
        if _under(path, folder):
            raise ValueError("%s %s is inside %s, which the sandbox replaces" % (what, path, folder))
    return path


class Sandbox:
    """A private board stand-in: mount, network, pid, uts and ipc namespaces of its own.

    Arguments:
      workdir      host folder for everything the sandbox writes on the host (created if missing).
      build_dir    build tree; visible read-only at its own path; its "extensions" folder, when
                   present, is the default plug-in folder.
      extensions   what appears in /root/app/tarvo/backend/extensions: a folder, a list of
                   library files, or a dict file name -> library file (to rename); [] for none.
      sys_tree     a board.BoardTree (or dict path -> content) laid out in /sys.
      init_scripts name -> None (logs only), argv list or ServiceSpec started by "start".
                   The scripts "mongodb", "middleend", "historian" and "backend" always exist.
      proc_files   name -> text bound over /proc/<name> (e.g. "stat", "meminfo").
      binds        more host paths visible read-only at their own path (fixtures...).
      env          environment added to every program's (PATH, HOME and LANG are preset).
      tmpfs        more folders to cover with an empty tmpfs.
      interfaces   name -> "address/prefix": network interfaces besides loopback, made inside
                   (bridges without ports: they reach nothing), e.g. {"eth1": "192.0.2.10/24"}.
    """

    def __init__(self, workdir, build_dir=None, extensions=None, sys_tree=None, init_scripts=None,
                 proc_files=None, binds=(), env=None, tmpfs=(), fake_results=None, start_timeout=START_WAIT,
                 interfaces=None):
        self.workdir = _check_host_path(workdir, "workdir")
        self.build_dir = _check_host_path(build_dir, "build_dir") if build_dir else None
        self._extensions = self._extension_spec(extensions)
        self._board = board.as_board(sys_tree)
        self._init_scripts = {name: None for name in DEFAULT_INIT_SCRIPTS}
        self._init_scripts.update(init_scripts or {})
        self._proc_files = dict(proc_files or {})
        self._binds = [_check_host_path(b, "bind") for b in binds]
        self._env = dict(env or {})
        self._tmpfs = list(tmpfs)
        self._fake_results = dict(fake_results or {})
        self._interfaces = self._interface_spec(interfaces)
        self._start_timeout = start_timeout
        self._proc = None
        self._channel = None
        self._count = 0
        self._services = {}
        self._programs = []
        self._log_lock = threading.Lock()
        self._log_offset = 0
        self._log_partial = b""
        self._lines = []
        self.agent_pid = None
        self.pid_namespace = None
        self.warnings = []
        self.closed = True

    # ---------------------------------------------------------------- lifetime

    def _extension_spec(self, extensions):
        if extensions is None:
            default = os.path.join(self.build_dir, "extensions") if self.build_dir else None
            return {"dir": default} if default and os.path.isdir(default) else {}
        if isinstance(extensions, (str, os.PathLike)):
            return {"dir": _check_host_path(extensions, "extensions")}
        if isinstance(extensions, dict):
            files = dict(extensions)
        else:
            files = {os.path.basename(str(p)): p for p in extensions}
        for name in files:
            if not name or "/" in name or name.startswith("."):
                raise ValueError("bad plug-in file name %r" % name)
        return {"files": {n: _check_host_path(p, "plug-in") for n, p in files.items()}}

    @staticmethod
    def _interface_spec(interfaces):
        spec = {}
        for name, address in (interfaces or {}).items():
            if not re.fullmatch(r"[A-Za-z0-9_.][A-Za-z0-9_.-]{0,14}", name) or name == "lo":
                raise ValueError("bad interface name %r" % name)
            interface = ipaddress.IPv4Interface(address)
            spec[name] = {"address": str(interface.ip), "netmask": str(interface.netmask)}
        return spec

    @staticmethod
    def _service_dict(service):
        if service is None:
            return None
        if isinstance(service, ServiceSpec):
            return {"argv": list(service.argv), "env": service.env, "cwd": service.cwd,
                    "start_returns_after": service.start_returns_after}
        return {"argv": list(service)}

    def _program_env(self, extra):
        env = {"PATH": isolation.CHILD_PATH, "HOME": "/root", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}
        env.update({k: os.environ[k] for k in PASSED_ENV if k in os.environ})
        for source in (self._env, extra or {}):
            for key, value in source.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = str(value)
        return env

    def _init_service(self, service):
        spec = self._service_dict(service)
        if spec is not None:
            spec["env"] = self._program_env(spec.get("env"))
        return spec

    def start(self):
        if not self.closed:
            return self
        reason = basic_unavailable_reason()
        if reason:
            raise SandboxUnavailable(reason)
        out = os.path.join(self.workdir, "out")
        os.makedirs(out, exist_ok=True)
        for name in os.listdir(out):  # outputs of an earlier sandbox in the same folder
            os.unlink(os.path.join(out, name))
        for name in ("syslog.jsonl", "commands.jsonl"):
            open(os.path.join(self.workdir, name), "wb").close()
        keep = [{"path": REPO_ROOT, "writable": False}, {"path": self.workdir, "writable": True}]
        keep += [{"path": p, "writable": False} for p in [self.build_dir] + self._binds if p]
        config = {
            "workdir": self.workdir,
            "keep": keep,
            "extensions": self._extensions,
            "sys_tree": self._board.entries(),
            "init_scripts": {n: self._init_service(s) for n, s in self._init_scripts.items()},
            "proc_files": {n: base64.b64encode(t.encode() if isinstance(t, str) else t).decode()
                           for n, t in self._proc_files.items()},
            "tmpfs": self._tmpfs,
            "fake_results": self._fake_results,
            "interfaces": self._interfaces,
        }
        agent_log = open(os.path.join(self.workdir, "agent.log"), "wb")
        command = [shutil.which("unshare"), "--mount", "--net", "--pid", "--uts", "--ipc", "--fork",
                   "--mount-proc", "--kill-child", "--", PYTHON, "-I", "-B", "-c", BOOT, REPO_ROOT,
                   "--host-ns", json.dumps(isolation.host_namespaces())]
        try:
            self._proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=agent_log, close_fds=True, start_new_session=True)
        finally:
            agent_log.close()
        self._channel = _Channel(self._proc)
        self.closed = False
        try:
            self._channel.send(config)
            reply = self._channel.read_message(self._start_timeout)
            if not reply.get("ok"):
                _raise_for(reply)
        except Exception as e:
            self._teardown()
            raise self._start_failure(e)
        self.warnings = reply["result"].get("warnings", [])
        self.agent_pid = self._find_agent_pid()
        try:
            self.pid_namespace = os.readlink("/proc/%d/ns/pid" % self.agent_pid)
        except (OSError, TypeError):
            self.pid_namespace = None
        return self

    def _start_failure(self, error):
        log_text = ""
        try:
            with open(os.path.join(self.workdir, "agent.log"), errors="replace") as f:
                log_text = f.read().strip()
        except OSError:
            pass
        if isinstance(error, IsolationError):
            return error
        refused = ("Operation not permitted", "Permission denied", "EPERM", "EACCES")
        if any(word in log_text for word in refused) or getattr(error, "errno", None) in (errno.EPERM, errno.EACCES):
            return SandboxUnavailable("namespaces or mounts are not permitted here: %s"
                                      % (log_text.splitlines()[-1] if log_text else error))
        return SandboxError("the sandbox could not start: %s%s" % (error, "\n" + log_text if log_text else ""))

    def _find_agent_pid(self):
        try:
            with open("/proc/%d/task/%d/children" % (self._proc.pid, self._proc.pid)) as f:
                children = f.read().split()
            if children:
                return int(children[0])
        except OSError:
            pass
        for entry in os.listdir("/proc"):  # kernels without the children file
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self._proc.pid:
                            return int(entry)
                except (OSError, IndexError, ValueError):
                    continue
        return None

    def close(self, grace=1.0):
        """Stop every program (SIGTERM, then SIGKILL after `grace`) and remove the namespaces."""
        if self.closed:
            return
        try:
            running = [p for p in self._programs if p.poll() is None]
            for process in running:
                process.signal(signal.SIGTERM, group=True)
            try:
                wait_until(lambda: all(p.poll() is not None for p in running), grace, "the programs to end",
                           interval=POLL, error=WaitTimeout)
            except WaitTimeout:
                pass  # the agent's shutdown kills what is left
            self._call("shutdown", timeout=5)
        except SandboxError:
            pass
        finally:
            self._teardown()

    def _teardown(self):
        self.closed = True
        proc, self._proc = self._proc, None
        if proc is None:
            return
        for stream in (proc.stdin, proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()  # unshare --kill-child takes the namespace's first process with it
            proc.wait(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def _call(self, op, timeout=30, **args):
        if self.closed or self._channel is None:
            raise SandboxError("the sandbox is not running")
        return self._channel.call(op, timeout=timeout, **args)

    # ---------------------------------------------------------------- isolation

    def check_isolation(self):
        """What the sandbox finds wrong with its isolation right now (empty when isolated)."""
        return self._call("check")["problems"]

    def tamper(self, what):
        """Self-tests only: unmount one of "reboot", "sync", "sys", "initd", "tmp"."""
        self._call("tamper", what=what)

    def processes(self):
        """Processes alive in the sandbox besides its agent: dicts with pid, ppid, state, argv."""
        return self._call("processes")["processes"]

    # ---------------------------------------------------------------- programs

    def _out_paths(self, name):
        self._count += 1
        base = os.path.join(self.workdir, "out", "%03d-%s" % (self._count, re.sub(r"[^A-Za-z0-9_.+-]", "_", name)))
        return base + ".stdout", base + ".stderr"

    def start_program(self, argv, name=None, env=None, cwd="/", stdin=None):
        """Start argv inside the sandbox (PATH lookup, fresh session, dangerous capabilities dropped).

        stdin: None (/dev/null), a text or bytes given whole, or PIPE to write it with Process.write().
        """
        argv = [str(a) for a in argv]
        name = name or os.path.basename(argv[0])
        out, err = self._out_paths(name)
        pipe = isinstance(stdin, str) and stdin == PIPE
        if isinstance(stdin, str) and not pipe:
            stdin = stdin.encode()
        pid = self._call("spawn", argv=argv, env=self._program_env(env), cwd=cwd, stdout=out, stderr=err,
                         stdin_pipe=pipe,
                         stdin=None if stdin is None or pipe else base64.b64encode(stdin).decode())["pid"]
        process = Process(self, pid, name, argv, out, err)
        self._programs.append(process)
        return process

    def attach(self, pid, name=None):
        """A Process for a program inside that the harness did not start, e.g. a daemon that a
        started program forked: poll, wait, signal. Its output went where its parent's went."""
        process = Process(self, int(pid), name or "pid %d" % pid, [], "", "")
        self._programs.append(process)
        return process

    def run_program(self, argv, timeout=60.0, **kwargs):
        """Run argv to its end; returns the finished Process. On time-out it is killed, then WaitTimeout."""
        process = self.start_program(argv, **kwargs)
        try:
            process.wait(timeout)
        except WaitTimeout:
            process.kill()
            process.wait(10)
            raise
        return process

    def start_service(self, spec_or_name, argv=None, ready=None, env=None, cwd="/", ready_timeout=START_WAIT,
                      stdin=None):
        """Start a stand-in and wait until `ready` holds; it is stopped by stop_service or at close."""
        spec = spec_or_name if isinstance(spec_or_name, ServiceSpec) else ServiceSpec(
            name=spec_or_name, argv=argv, ready=ready, env=env, cwd=cwd, ready_timeout=ready_timeout,
            stdin=stdin)
        current = self._services.get(spec.name)
        if current is not None and current.poll() is None:
            raise ServiceError("service %s already runs (pid %d)" % (spec.name, current.pid))
        process = self.start_program(spec.argv, name=spec.name, env=spec.env, cwd=spec.cwd, stdin=spec.stdin)
        self._services[spec.name] = process
        if spec.ready is None:
            return process
        def ready():
            if spec.ready(self, process):
                return True
            if process.poll() is not None:
                raise ServiceError("service %s exited with %s before %s\n%s"
                                   % (spec.name, process.returncode, spec.ready, process.output_tail()))
            return False

        try:
            wait_until(ready, spec.ready_timeout, str(spec.ready), interval=POLL, error=WaitTimeout)
        except WaitTimeout:
            process.kill()
            raise ServiceError("service %s not ready after %.1f s (waited for %s)\n%s"
                               % (spec.name, spec.ready_timeout, spec.ready, process.output_tail()))
        return process

    def service(self, name):
        return self._services[name]

    def stop_service(self, name, timeout=5.0):
        return self._services.pop(name).stop(timeout)

    # ---------------------------------------------------------------- init scripts and fakes

    def set_init_script(self, name, service=None):
        """Make /etc/init.d/<name> log only (None) or start/stop `service` (argv or ServiceSpec)."""
        self._call("init_script", name=name, service=self._init_service(service))

    def init_script_pid(self, name):
        """Pid of what /etc/init.d/<name> started and still runs, or None."""
        try:
            pid = int(self.read_text("/run/sandbox/initd/%s.pid" % name).strip())
        except (FileNotFoundError, ValueError):
            return None
        return pid if self._call("status", pid=pid)["running"] else None

    def set_fake_result(self, name, exit=0, stdout=""):
        """What the fake command `name` (e.g. "arping") prints and returns from now on."""
        self._call("fake_result", name=name, result={"exit": int(exit), "stdout": stdout})

    def set_init_script_result(self, name, action, exit=None):
        """From now on /etc/init.d/<name> <action> only logs its call and exits with `exit`
        (e.g. 1 for a start that fails); None gives the action back its normal effect."""
        self._call("init_result", name=name, action=action, exit=None if exit is None else int(exit))

    def commands(self, name=None, kind=None):
        """Calls of the fake commands and init scripts, oldest first."""
        calls = []
        try:
            with open(os.path.join(self.workdir, "commands.jsonl"), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return calls
        for line in data.split(b"\n"):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue  # a line still being written
            call = FakeCall(kind=record["kind"], name=record["name"], path=record["path"],
                            args=record["args"], time=record["time"], pid=record["pid"])
            if (name is None or call.name == name) and (kind is None or call.kind == kind):
                calls.append(call)
        return calls

    def wait_for_command(self, name, args=None, timeout=EVENT_WAIT, kind=None):
        def found():
            return next((call for call in self.commands(name, kind)
                         if args is None or list(call.args) == list(args)), None)

        return wait_until(found, timeout,
                          lambda: "a call of {0}: no call of {0} yet; calls: {1}".format(
                              name + ("" if args is None else " " + " ".join(args)),
                              [(c.name, c.args) for c in self.commands()]),
                          interval=POLL, error=WaitTimeout)

    # ---------------------------------------------------------------- syslog

    def _read_syslog(self):
        with self._log_lock:
            try:
                with open(os.path.join(self.workdir, "syslog.jsonl"), "rb") as f:
                    f.seek(self._log_offset)
                    data = f.read()
            except FileNotFoundError:
                return self._lines
            self._log_offset += len(data)
            data = self._log_partial + data
            lines = data.split(b"\n")
            self._log_partial = lines.pop()
            for line in lines:
                if line:
                    self._lines.append(logcapture.line_from_record(json.loads(line)))
            return self._lines

    def syslog_lines(self, ident=None, priority=None, after=0):
        """Captured /dev/log lines (SyslogLine: priority, facility, ident, pid, text, ...)."""
        return [line for line in self._read_syslog()[after:]
                if (ident is None or line.ident == ident) and (priority is None or line.priority == priority)]

    def log_mark(self):
        """Position to pass as `after` so that only later lines count."""
        return len(self._read_syslog())

    @staticmethod
    def _matches(line, text):
        if isinstance(text, re.Pattern):
            return text.search(line.text) is not None
        return text in line.text

    def find_log(self, text, ident=None, priority=None, after=0):
        """First captured line containing `text` (or matching a compiled regex), or None."""
        for line in self.syslog_lines(ident, priority, after):
            if self._matches(line, text):
                return line
        return None

    def wait_for_log(self, text, timeout=EVENT_WAIT, ident=None, priority=None, after=0):
        def describe():
            tail = "\n".join(str(l) for l in self.syslog_lines()[-30:])
            return ("a log line with %r%s%s; no log line with it yet; last lines:\n%s"
                    % (getattr(text, "pattern", text), "" if ident is None else " from %s" % ident,
                       "" if priority is None else " at priority %d" % priority, tail or "(none)"))

        return wait_until(lambda: self.find_log(text, ident, priority, after), timeout, describe,
                          interval=POLL, error=WaitTimeout)

    # ---------------------------------------------------------------- files inside

    def read_bytes(self, path):
        return base64.b64decode(self._call("read", path=path)["data"])

    def read_text(self, path):
        return self.read_bytes(path).decode("utf-8", "replace")

    def write_file(self, path, data, mode=0o644, append=False):
        """Write a file inside the sandbox (its /tmp, /sys, /media, /etc overlay...), folders made."""
        if isinstance(data, str):
            data = data.encode()
        self._call("write", path=path, data=base64.b64encode(data).decode(), mode=mode, append=append)

    def exists(self, path):
        return self._call("stat", path=path)["exists"]

    def stat(self, path):
        return self._call("stat", path=path)

    def listdir(self, path):
        return self._call("listdir", path=path)["entries"]

    def make_dirs(self, path, mode=0o755):
        self._call("mkdir", path=path, mode=mode)

    def remove(self, path, recursive=False):
        self._call("remove", path=path, recursive=recursive)

    def symlink(self, target, path):
        self._call("symlink", target=target, path=path)

    def set_proc_file(self, name, text):
        """Serve `text` as /proc/<name> from now on (e.g. "stat", "meminfo")."""
        data = text.encode() if isinstance(text, str) else text
        self._call("proc_file", name=name, data=base64.b64encode(data).decode())

    def can_connect_tcp(self, port, host="127.0.0.1"):
        return self._call("connect", family="tcp", host=host, port=int(port))["connected"]

    def can_connect_unix(self, path):
        return self._call("connect", family="unix", path=path)["connected"]

    def host_path(self, path):
        """Host path of a sandbox path, to reach a unix socket in the sandbox from the test.

        Only for sockets: a link planted inside would be followed on the host's side.
        """
        norm = posixpath.normpath(path)
        parent = posixpath.dirname(norm)
        if self._call("realpath", path=parent)["path"] != parent:
            raise ValueError("%s goes through a symbolic link inside the sandbox" % path)
        if self.exists(norm) and self.stat(norm).get("is_link"):
            raise ValueError("%s is a symbolic link inside the sandbox" % path)
        return "/proc/%d/root%s" % (self.agent_pid, norm)

    def ipc_endpoint(self, path):
        """ZeroMQ endpoint through which the test binds or connects at `path` inside the sandbox."""
        return "ipc://" + self.host_path(path)


def basic_unavailable_reason():
    if not sys.platform.startswith("linux"):
        return "the sandbox needs Linux namespaces"
    if os.geteuid() != 0:
        return "the sandbox needs root (it makes mount, network and pid namespaces with unshare)"
    if not shutil.which("unshare"):
        return "unshare (util-linux) is not installed"
    if not os.path.exists(PYTHON):
        return "%s is missing" % PYTHON
    return None


_probe_lock = threading.Lock()
_probe_result = []


def unavailable_reason():
    """Why no sandbox can be made on this machine, or None. Probes once per process."""
    with _probe_lock:
        if not _probe_result:
            reason = basic_unavailable_reason()
            if reason is None:
                import tempfile
                with tempfile.TemporaryDirectory(prefix="tarvo-sandbox-probe-") as folder:
                    try:
                        Sandbox(workdir=folder).start().close()
                    except SandboxUnavailable as e:
                        reason = str(e)
            _probe_result.append(reason)
        return _probe_result[0]


def processes_in_namespace(pid_namespace):
    """Host pids of the processes still in that pid namespace (to prove nothing is left)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) == pid_namespace:
                    found.append(int(entry))
            except OSError:
                continue
    return found
