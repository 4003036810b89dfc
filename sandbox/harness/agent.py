"""First process of the sandbox (pid 1 of its pid namespace).

Started by Sandbox through `unshare`, it refuses to do anything unless it sits in namespaces of
its own, then lays out the board stand-in (private /tmp, /root, /media, /run, /sys, /dev, fake
commands and init scripts, plug-in folder, /dev/log), makes every mount of the host read-only
for the programs it runs, and serves one JSON request per line on stdin: start a program,
report its exit, signal it, read or write a file inside, ... It also reaps every process of the
namespace and writes each /dev/log datagram to <workdir>/syslog.jsonl.

When stdin closes (the test process ended, even by a crash) it kills everything and exits; the
kernel then removes whatever is left of the namespace.
"""

import base64
import json
import os
import selectors
import shutil
import signal
import socket
import stat
import sys
import time

from . import isolation, logcapture, sysapi
from .waiting import WaitTimeout, wait_until

STATE = "/run/sandbox"
EXTENSION_DIR = "/root/app/tarvo/backend/extensions"
DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")
PROC_READONLY = ("sys", "sysrq-trigger", "irq", "bus", "fs")
CPU_FILES = ("online", "possible", "present")
MAX_REAPED = 4096


class Refused(Exception):
    """The process is not (or no longer) isolated."""


WARNINGS = []


def log(message):
    sys.stderr.write("sandbox agent: %s\n" % message)
    sys.stderr.flush()


def warn(message):
    WARNINGS.append(message)
    log("warning: " + message)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def send(message):
    write_all(1, (json.dumps(message) + "\n").encode())


def refuse_unless_fresh_namespaces(host):
    """Before the first mount: a mount made in the host's namespace would change the machine."""
    if os.getpid() != 1:
        raise Refused("not the first process of a new pid namespace (pid %d)" % os.getpid())
    mine = isolation.namespaces()
    for kind in ("mnt", "net", "pid"):
        saved = {ns.get(kind) for ns in host.values() if isinstance(ns, dict)} - {None}
        if not saved:
            raise Refused("no saved %s namespace of the host to compare with" % kind)
        if mine.get(kind) is None or mine[kind] in saved:
            raise Refused("still in the host's %s namespace" % kind)


# ---------------------------------------------------------------- setup

def make_dirs(path, mode=0o755):
    os.makedirs(path, mode=mode, exist_ok=True)


def write_file(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)
    os.chmod(path, mode)


def replace_file(path, data, mode=0o644):
    tmp = path + ".new"
    write_file(tmp, data, mode)
    os.rename(tmp, path)


def readonly_host_mounts():
    """Every mount inherited from the host becomes read-only in this namespace (per-mount flag)."""
    for _, point, _, options in sysapi.mountinfo():
        if point in ("/proc", "/sys", "/dev") or point.startswith(("/proc/", "/sys/", "/dev/")):
            continue
        if "ro" in options:
            continue
        try:
            sysapi.set_readonly(point, True)
        except OSError as e:
            if point == "/":
                raise
            warn("%s stays writable: %s" % (point, e))


def bind_fd(fd, target, readonly):
    sysapi.bind("/proc/self/fd/%d" % fd, target, readonly=readonly)


def build_sys(entries):
    sysapi.tmpfs("/sys", "0755", sysapi.MS_NOEXEC)
    for entry in entries:
        path = os.path.join("/sys", entry["path"])
        make_dirs(os.path.dirname(path))
        if entry["type"] == "dir":
            make_dirs(path)
        elif entry["type"] == "symlink":
            os.symlink(entry["target"], path)
        else:
            write_file(path, base64.b64decode(entry["data"]), entry.get("mode", 0o644))


def build_dev(node_fds):
    sysapi.tmpfs("/dev", "0755", sysapi.MS_NOEXEC)
    for name, fd in node_fds.items():
        write_file("/dev/" + name, b"", 0o666)
        bind_fd(fd, "/dev/" + name, readonly=False)
    make_dirs("/dev/pts")
    sysapi.mount("devpts", "/dev/pts", "devpts", sysapi.MS_NOSUID | sysapi.MS_NOEXEC,
                 "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", "/dev/ptmx")
    make_dirs("/dev/shm")
    sysapi.tmpfs("/dev/shm", "1777")
    os.symlink("/proc/self/fd", "/dev/fd")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % number, "/dev/" + name)


def install_fakes(config, script):
    """Fake commands on the programs' PATH and bound over every copy of the real ones."""
    replace_file(os.path.join(STATE, "fake-config.json"), json.dumps(config).encode())
    make_dirs(os.path.join(STATE, "bin"))
    make_dirs(os.path.join(STATE, "initd"))
    fake = os.path.join(STATE, "fakecmd")
    write_file(fake, script, 0o755)
    bound = set()
    for name in isolation.REQUIRED_FAKES + isolation.OPTIONAL_FAKES:
        write_file(os.path.join(isolation.FAKE_BIN, name), script, 0o755)
        for folder in isolation.SYSTEM_DIRS:
            candidate = os.path.join(folder, name)
            if not os.path.exists(candidate):
                continue
            real = os.path.realpath(candidate)
            if real not in bound:
                sysapi.bind(fake, real, readonly=True, recursive=False)
                bound.add(real)


def install_init_dir(overlay_etc):
    folder = os.path.join(STATE, "init.d")
    make_dirs(folder)
    if not os.path.isdir(isolation.INIT_DIR):
        if not overlay_etc:
            raise OSError(2, "%s is missing and /etc could not be overlaid" % isolation.INIT_DIR)
        make_dirs(isolation.INIT_DIR)
    sysapi.bind(folder, isolation.INIT_DIR, readonly=True, recursive=False)


def set_init_script(name, service, script):
    if not name or "/" in name or name.startswith("."):
        raise ValueError("bad init script name %r" % name)
    write_file(os.path.join(STATE, "init.d", name), script, 0o755)
    state = os.path.join(STATE, "initd", name + ".json")
    if service:
        replace_file(state, json.dumps(service).encode())
    elif os.path.exists(state):
        os.unlink(state)


def overlay_etc():
    """A writable /etc whose changes stay in the sandbox (fixtures such as udhcpc.action)."""
    upper, work = os.path.join(STATE, "etc", "upper"), os.path.join(STATE, "etc", "work")
    make_dirs(upper)
    make_dirs(work)
    # Files bound over /etc by a container manager are not part of the lower layer: keep their view.
    seen = {}
    for name in ("hosts", "hostname", "resolv.conf"):
        try:
            with open("/etc/" + name, "rb") as f:
                seen[name] = f.read()
        except OSError:
            pass
    try:
        sysapi.mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, work))
    except OSError as e:
        warn("/etc stays read-only (no fixtures there): %s" % e)
        return False
    for name, data in seen.items():
        try:
            with open("/etc/" + name, "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            replace_file("/etc/" + name, data)
    return True


def set_proc_file(name, data):
    if not name or name.startswith("/") or ".." in name.split("/"):
        raise ValueError("bad /proc file name %r" % name)
    backing = os.path.join(STATE, "proc", name.replace("/", "_"))
    first = not os.path.exists(backing)
    make_dirs(os.path.dirname(backing))
    if first:
        write_file(backing, data)
        sysapi.bind(backing, "/proc/" + name, readonly=True, recursive=False)
    else:
        # rewrite in place: the bind refers to this very file
        fd = os.open(backing, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            write_all(fd, data)
        finally:
            os.close(fd)


def setup(config, host):
    workdir = config["workdir"]
    sysapi.make_rprivate()
    # read now: the checkout may be under a folder about to be covered
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakecmd.py"), "rb") as f:
        script = f.read()

    # Hold what must stay reachable once tmpfs covers its folder.
    keeps = []
    for keep in sorted(config["keep"], key=lambda k: len(k["path"])):  # parents before children
        keeps.append((keep["path"], os.open(keep["path"], os.O_PATH | os.O_CLOEXEC), keep["writable"]))
    extensions = config.get("extensions") or {}
    extension_fds = {}
    if extensions.get("dir"):
        extension_fds[""] = os.open(extensions["dir"], os.O_PATH | os.O_CLOEXEC)
    for name, path in (extensions.get("files") or {}).items():
        extension_fds[name] = os.open(path, os.O_PATH | os.O_CLOEXEC)
    node_fds = {n: os.open("/dev/" + n, os.O_PATH | os.O_CLOEXEC) for n in DEV_NODES if os.path.exists("/dev/" + n)}
    cpu = {}
    for name in CPU_FILES:
        try:
            with open("/sys/devices/system/cpu/" + name, "rb") as f:
                cpu[name] = f.read()
        except OSError:
            pass

    readonly_host_mounts()
    # Per-namespace setting: a burst of log lines must not block the programs' syslog().
    try:
        with open("/proc/sys/net/unix/max_dgram_qlen", "w") as f:
            f.write("512")
    except OSError as e:
        warn("/dev/log queue stays short: %s" % e)
    for name in PROC_READONLY:
        path = "/proc/" + name
        if os.path.exists(path):
            sysapi.bind(path, path, readonly=True, recursive=True)

    sysapi.tmpfs("/run", "0755")
    make_dirs(STATE)
    sysapi.tmpfs("/tmp", "1777")
    sysapi.tmpfs("/root", "0700")
    sysapi.tmpfs("/media", "0755")
    for path in config.get("tmpfs") or ():
        sysapi.tmpfs(path, "0755")

    cpu_entries = [{"type": "file", "path": "devices/system/cpu/" + n, "data": base64.b64encode(v).decode()}
                   for n, v in cpu.items()]
    build_sys(cpu_entries + list(config.get("sys_tree") or ()))
    build_dev(node_fds)

    overlaid = overlay_etc()
    install_fakes({"log": os.path.join(workdir, "commands.jsonl"), "out": os.path.join(workdir, "out"),
                   "results": config.get("fake_results") or {}}, script)
    install_init_dir(overlaid)
    for name, service in (config.get("init_scripts") or {}).items():
        set_init_script(name, service, script)

    make_dirs(EXTENSION_DIR)
    if "" in extension_fds:
        bind_fd(extension_fds.pop(""), EXTENSION_DIR, readonly=True)
    for name, fd in extension_fds.items():
        target = os.path.join(EXTENSION_DIR, name)
        write_file(target, b"")
        bind_fd(fd, target, readonly=True)

    for path, fd, writable in keeps:
        held = os.fstat(fd)
        try:
            seen = os.stat(path)
            visible = (seen.st_dev, seen.st_ino) == (held.st_dev, held.st_ino)
        except OSError:
            visible = False
        if visible and not writable:
            continue  # the read-only host view is what we want
        if not visible:
            if stat.S_ISDIR(held.st_mode):
                make_dirs(path)
            else:
                make_dirs(os.path.dirname(path))
                write_file(path, b"")
        bind_fd(fd, path, readonly=not writable)

    for name, data in (config.get("proc_files") or {}).items():
        set_proc_file(name, base64.b64decode(data))

    sysapi.interface_up("lo")
    for name, interface in sorted((config.get("interfaces") or {}).items()):
        sysapi.add_interface(name, interface["address"], interface["netmask"])

    logsock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    logsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    logsock.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    logsock.setblocking(False)

    for _, fd, _ in keeps:
        os.close(fd)
    for fd in list(extension_fds.values()) + list(node_fds.values()):
        os.close(fd)

    problems = isolation.problems(host, interfaces=config.get("interfaces") or {})
    if problems:
        raise Refused("; ".join(problems))
    return logsock, script


# ---------------------------------------------------------------- serving

class Agent:
    def __init__(self, host, config, logsock, script):
        self.host = host
        self.workdir = config["workdir"]
        self.interfaces = sorted(config.get("interfaces") or {})
        self.script = script
        self.logsock = logsock
        self.procs = {}
        self.reaped = {}
        self.stdin_pipes = {}
        self.inbuf = b""
        self.seq = 0
        self.stdin_count = 0
        self.running = True
        self.syslog = open(os.path.join(self.workdir, "syslog.jsonl"), "a", buffering=1, encoding="utf-8")
        self.wake_r, self.wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(self.wake_w)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        signal.signal(signal.SIGTERM, self.on_term)
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the starting process decides when we stop
        os.set_blocking(0, False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(0, selectors.EVENT_READ, self.on_request)
        self.sel.register(logsock, selectors.EVENT_READ, self.on_syslog)
        self.sel.register(self.wake_r, selectors.EVENT_READ, self.on_wake)

    def on_term(self, *_):
        self.running = False

    def loop(self):
        while self.running:
            for key, _ in self.sel.select():
                key.data()
                if not self.running:
                    break
        self.shutdown()
        return 0

    def on_wake(self):
        try:
            while os.read(self.wake_r, 512):
                pass
        except BlockingIOError:
            pass
        self.reap()

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            code = os.waitstatus_to_exitcode(status)
            if pid in self.procs:
                self.procs[pid] = code
            if pid in self.stdin_pipes:
                os.close(self.stdin_pipes.pop(pid))
            self.reaped[pid] = code
            if len(self.reaped) > MAX_REAPED:
                self.reaped.pop(next(iter(self.reaped)))

    def on_syslog(self):
        while True:
            try:
                frame = self.logsock.recv(65536)
            except BlockingIOError:
                return
            self.seq += 1
            record = logcapture.parse_frame(frame)
            record.update(seq=self.seq, received=time.time())
            self.syslog.write(json.dumps(record) + "\n")

    def on_request(self):
        try:
            data = os.read(0, 1 << 20)
        except BlockingIOError:
            return
        if not data:
            self.running = False
            return
        self.inbuf += data
        while b"\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\n", 1)
            self.answer(line)

    def answer(self, line):
        request = {}
        try:
            request = json.loads(line)
            handler = getattr(self, "op_" + request["op"], None)
            if handler is None:
                raise ValueError("unknown request %r" % request["op"])
            reply = {"id": request.get("id"), "ok": True, "result": handler(request)}
        except Refused as e:
            reply = {"id": request.get("id"), "ok": False, "kind": "isolation", "error": str(e)}
        except OSError as e:
            reply = {"id": request.get("id"), "ok": False, "kind": "os", "errno": e.errno,
                     "error": e.strerror or str(e), "filename": e.filename}
        except ValueError as e:
            reply = {"id": request.get("id"), "ok": False, "kind": "value", "error": str(e)}
        except Exception as e:  # a bad request must never end the sandbox
            reply = {"id": request.get("id"), "ok": False, "kind": "error", "error": "%s: %s" % (type(e).__name__, e)}
        # Lines sent so far are written before the answer: a program reported ended has all its lines captured.
        self.on_syslog()
        send(reply)

    def shutdown(self):
        try:
            os.kill(-1, signal.SIGKILL)  # every process of the namespace but this one
        except ProcessLookupError:
            pass
        def all_reaped():
            try:
                while os.waitpid(-1, os.WNOHANG)[0] != 0:
                    pass
            except ChildProcessError:
                return True
            return False

        try:
            wait_until(all_reaped, 2, "the namespace's processes to be reaped", interval=0.005)
        except WaitTimeout:
            pass
        self.syslog.close()

    # ---- requests

    @staticmethod
    def checked_path(request, key="path", writing=False):
        path = request[key]
        if not isinstance(path, str) or not path.startswith("/"):
            raise ValueError("path must be absolute: %r" % path)
        if writing and (path == "/proc" or path.startswith("/proc/")):
            raise ValueError("%s: /proc files are replaced with set_proc_file" % path)
        return path

    def op_ping(self, request):
        return {"pid": os.getpid(), "namespaces": isolation.namespaces()}

    def op_check(self, request):
        return {"problems": isolation.problems(self.host, interfaces=self.interfaces)}

    def op_spawn(self, request):
        problems = isolation.problems(self.host, interfaces=self.interfaces)
        if problems:
            raise Refused("refusing to start %s: %s" % (request["argv"][0] if request["argv"] else "?",
                                                         "; ".join(problems)))
        argv, env, cwd = request["argv"], request["env"], request.get("cwd") or "/"
        if not argv or not all(isinstance(a, str) for a in argv):
            raise ValueError("argv must be a non-empty list of strings")
        pipe_w = None
        if request.get("stdin_pipe"):
            inp, pipe_w = os.pipe2(os.O_CLOEXEC)
            os.set_blocking(pipe_w, False)
        elif request.get("stdin") is not None:
            self.stdin_count += 1
            path = os.path.join(STATE, "stdin-%d" % self.stdin_count)
            write_file(path, base64.b64decode(request["stdin"]), 0o600)
            inp = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        else:
            inp = os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC
        out = os.open(request["stdout"], flags, 0o644)
        err = out if request["stderr"] == request["stdout"] else os.open(request["stderr"], flags, 0o644)
        report_r, report_w = os.pipe2(os.O_CLOEXEC)
        pid = os.fork()
        if pid == 0:
            self.child(argv, env, cwd, inp, out, err, report_w)
        for fd in {inp, out, err, report_w}:
            os.close(fd)
        failure = b""
        while True:
            chunk = os.read(report_r, 4096)
            if not chunk:
                break
            failure += chunk
        os.close(report_r)
        self.procs[pid] = None
        if pipe_w is not None:
            self.stdin_pipes[pid] = pipe_w
        if failure:
            raise OSError(int(failure.split(b":", 1)[0]), "cannot run %s: %s" % (argv[0], failure.split(b":", 1)[1].decode()))
        return {"pid": pid}

    @staticmethod
    def child(argv, env, cwd, inp, out, err, report_w):
        try:
            signal.set_wakeup_fd(-1)
            for sig in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGTERM, signal.SIGCHLD):
                signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, [])
            os.setsid()
            sysapi.drop_capabilities()
            os.dup2(inp, 0)
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.closerange(3, report_w)
            os.closerange(report_w + 1, 1 << 16)
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        except OSError as e:
            os.write(report_w, ("%d:%s" % (e.errno or 0, e.strerror or e)).encode())
        except BaseException as e:
            os.write(report_w, ("0:%s" % e).encode())
        os._exit(127)

    def op_status(self, request):
        self.reap()
        pid = request["pid"]
        if pid in self.procs:
            code = self.procs[pid]
            return {"known": True, "running": code is None, "returncode": code}
        if pid in self.reaped:
            return {"known": True, "running": False, "returncode": self.reaped[pid]}
        return {"known": False, "running": os.path.exists("/proc/%d" % pid), "returncode": None}

    def op_stdin(self, request):
        pid = request["pid"]
        if pid not in self.stdin_pipes:
            raise ValueError("pid %d has no stdin pipe (ended, closed, or not started with one)" % pid)
        data = base64.b64decode(request.get("data") or "")
        try:
            write_all(self.stdin_pipes[pid], data)
        except BlockingIOError:
            raise OSError(11, "the stdin pipe of pid %d is full: it does not read" % pid)
        except BrokenPipeError:
            os.close(self.stdin_pipes.pop(pid))
            raise OSError(32, "pid %d closed its stdin" % pid)
        if request.get("close"):
            os.close(self.stdin_pipes.pop(pid))
        return {}

    def op_signal(self, request):
        pid, sig = request["pid"], request["signal"]
        if pid <= 1:
            raise ValueError("refusing to signal pid %d" % pid)
        try:
            if request.get("group"):
                os.killpg(pid, sig)
            else:
                os.kill(pid, sig)
            return {"delivered": True}
        except ProcessLookupError:
            return {"delivered": False}

    def op_processes(self, request):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or entry == "1":
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmdline = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            except (OSError, IndexError):
                continue
            if fields[0] != "Z":
                found.append({"pid": int(entry), "ppid": int(fields[1]), "state": fields[0], "argv": cmdline})
        return {"processes": found}

    def op_read(self, request):
        with open(self.checked_path(request), "rb") as f:
            return {"data": base64.b64encode(f.read()).decode()}

    def op_write(self, request):
        path = self.checked_path(request, writing=True)
        if request.get("make_dirs", True):
            make_dirs(os.path.dirname(path))
        data = base64.b64decode(request["data"])
        flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC
        flags |= os.O_APPEND if request.get("append") else os.O_TRUNC
        fd = os.open(path, flags, request.get("mode", 0o644))
        try:
            write_all(fd, data)
        finally:
            os.close(fd)
        if request.get("mode") is not None:
            os.chmod(path, request["mode"])
        return {}

    def op_stat(self, request):
        try:
            st = os.lstat(self.checked_path(request))
        except FileNotFoundError:
            return {"exists": False}
        return {"exists": True, "is_dir": stat.S_ISDIR(st.st_mode), "is_link": stat.S_ISLNK(st.st_mode),
                "is_socket": stat.S_ISSOCK(st.st_mode), "mode": stat.S_IMODE(st.st_mode), "size": st.st_size}

    def op_listdir(self, request):
        return {"entries": sorted(os.listdir(self.checked_path(request)))}

    def op_mkdir(self, request):
        make_dirs(self.checked_path(request, writing=True), request.get("mode", 0o755))
        return {}

    def op_remove(self, request):
        path = self.checked_path(request, writing=True)
        if os.path.isdir(path) and not os.path.islink(path):
            if request.get("recursive"):
                shutil.rmtree(path)
            else:
                os.rmdir(path)
        else:
            os.unlink(path)
        return {}

    def op_symlink(self, request):
        path = self.checked_path(request, writing=True)
        os.symlink(request["target"], path)
        return {}

    def op_realpath(self, request):
        return {"path": os.path.realpath(self.checked_path(request))}

    def op_connect(self, request):
        try:
            if request["family"] == "tcp":
                socket.create_connection((request["host"], request["port"]), timeout=0.5).close()
            else:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(0.5)
                    s.connect(self.checked_path(request))
            return {"connected": True}
        except OSError:
            return {"connected": False}

    def op_proc_file(self, request):
        set_proc_file(request["name"], base64.b64decode(request["data"]))
        return {}

    def op_init_script(self, request):
        set_init_script(request["name"], request.get("service"), self.script)
        return {}

    def op_fake_result(self, request):
        path = os.path.join(STATE, "fake-config.json")
        with open(path) as f:
            config = json.load(f)
        config.setdefault("results", {})[request["name"]] = request["result"]
        replace_file(path, json.dumps(config).encode())
        return {}

    def op_init_result(self, request):
        path = os.path.join(STATE, "fake-config.json")
        with open(path) as f:
            config = json.load(f)
        results = config.setdefault("init_results", {}).setdefault(request["name"], {})
        if request.get("exit") is None:
            results.pop(request["action"], None)
        else:
            results[request["action"]] = int(request["exit"])
        replace_file(path, json.dumps(config).encode())
        return {}

    def op_tamper(self, request):
        """Self-test hook: undo one part of the isolation, so the refusal can be seen."""
        what = request["what"]
        targets = {"reboot": "/usr/sbin/reboot", "sync": "/usr/bin/sync",
                   "sys": "/sys", "initd": isolation.INIT_DIR, "tmp": "/tmp"}
        if what not in targets:
            raise ValueError("unknown part %r" % what)
        if what in ("reboot", "sync"):
            os.unlink(os.path.join(isolation.FAKE_BIN, what))
            if not os.path.exists(targets[what]):
                return {}
        sysapi.umount(os.path.realpath(targets[what]))
        return {}

    def op_shutdown(self, request):
        self.running = False
        return {}


def main(argv):
    if len(argv) != 2 or argv[0] != "--host-ns":
        sys.stderr.write("usage: agent --host-ns JSON (started by Sandbox, never by hand)\n")
        return 2
    try:
        host = json.loads(argv[1])
        refuse_unless_fresh_namespaces(host)
    except (Refused, ValueError, AttributeError) as e:
        message = "refusing to set up the sandbox: %s" % e
        log(message)
        send({"ok": False, "kind": "isolation", "error": message})
        return 3
    received = b""
    while b"\n" not in received:
        chunk = os.read(0, 1 << 20)
        if not chunk:
            return 1
        received += chunk
    line, rest = received.split(b"\n", 1)
    config = json.loads(line)
    try:
        logsock, script = setup(config, host)
    except Refused as e:
        log("refusing to start: %s" % e)
        send({"ok": False, "kind": "isolation", "error": str(e)})
        return 3
    except OSError as e:
        log("setup failed: %s" % e)
        send({"ok": False, "kind": "os", "errno": e.errno, "error": e.strerror or str(e), "filename": e.filename})
        return 1
    except Exception as e:
        log("setup failed: %s: %s" % (type(e).__name__, e))
        send({"ok": False, "kind": "error", "error": "%s: %s" % (type(e).__name__, e)})
        return 1
    send({"ok": True, "result": {"namespaces": isolation.namespaces(), "warnings": WARNINGS}})
    agent = Agent(host, config, logsock, script)
    agent.inbuf = rest
    return agent.loop()
