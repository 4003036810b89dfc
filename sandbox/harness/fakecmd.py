#!/usr/bin/python3 -IS
# tarvo-sandbox-fake: stands in, inside the sandbox, for a command or init script that would act
# on the machine (reboot, sync, arping, /etc/init.d/...). It logs how it was called and does
# nothing else, except that an init script given a command starts and stops that command.
import json
import os
import signal
import sys
import time

CONFIG = "/run/sandbox/fake-config.json"
STATE = "/run/sandbox/initd"


def load(path, default=None):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def append(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def read_pid(name):
    try:
        with open(os.path.join(STATE, name + ".pid")) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def start(name, service, out_dir):
    if read_pid(name) and alive(read_pid(name)):
        return 0
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            out = os.open(os.path.join(out_dir, "initd-%s.log" % name),
                          os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW, 0o644)
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(out, 1)
            os.dup2(out, 2)
            os.chdir(service.get("cwd") or "/")
            argv = service["argv"]
            os.execvpe(argv[0], argv, service.get("env") or {})
        except BaseException as e:  # noqa: B036 - report anything, never return into the parent's code
            try:
                os.write(2, ("cannot start %s: %s\n" % (name, e)).encode())
            finally:
                os._exit(127)
    tmp = os.path.join(STATE, name + ".pid.new")
    with open(tmp, "w") as f:
        f.write("%d\n" % pid)
    os.rename(tmp, os.path.join(STATE, name + ".pid"))
    time.sleep(float(service.get("start_returns_after") or 0))  # a script that waits for its program
    return 0


def stop(name, service):
    pid = read_pid(name)
    if pid and alive(pid):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + float(service.get("stop_timeout", 5))
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if alive(pid):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    try:
        os.unlink(os.path.join(STATE, name + ".pid"))
    except FileNotFoundError:
        pass
    return 0


def init_script(name, args, config):
    service = load(os.path.join(STATE, name + ".json"))
    action = args[0] if args else ""
    forced = ((config.get("init_results") or {}).get(name) or {}).get(action)
    if forced is not None:
        return int(forced)  # as the test set it, without acting
    out_dir = config["out"]
    if not service or not service.get("argv"):
        return 0
    if action == "start":
        return start(name, service, out_dir)
    if action == "stop":
        return stop(name, service)
    if action in ("restart", "force-reload"):
        stop(name, service)
        return start(name, service, out_dir)
    if action == "status":
        pid = read_pid(name)
        return 0 if pid and alive(pid) else 3
    return 0


def main():
    config = load(CONFIG, {})
    path = sys.argv[0]
    name = os.path.basename(path)
    args = sys.argv[1:]
    kind = "init.d" if os.path.dirname(os.path.abspath(path)) in ("/etc/init.d", "/run/sandbox/init.d") else "command"
    record = {"kind": kind, "name": name, "path": path, "args": args, "time": time.time(), "pid": os.getpid()}
    append(config["log"], json.dumps(record) + "\n")
    if kind == "init.d":
        return init_script(name, args, config)
    result = (config.get("results") or {}).get(name) or {}
    if result.get("stdout"):
        sys.stdout.write(result["stdout"])
        sys.stdout.flush()
    return int(result.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
