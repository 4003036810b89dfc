"""The sandbox refuses to run anything unless isolated, and nothing it runs reaches the host."""

import json
import os
import re
import subprocess
import uuid

import pytest

from sandbox.harness import IsolationError, api, isolation


def host_mounts():
    with open("/proc/self/mountinfo") as f:
        return f.read()


def test_check_finds_the_host_not_isolated():
    problems = "\n".join(isolation.problems(isolation.host_namespaces()))
    for expected in ("still in the host's mnt namespace", "still in the host's net namespace",
                     "still in the host's pid namespace", "/sys is not the sandbox's tmpfs",
                     "/etc/init.d is not the fake init script folder", "'reboot' on the programs' PATH"):
        assert expected in problems


@pytest.mark.parametrize("unshare_options, host_ns, reason", [
    # --mount stays in every case: even a broken check could then only touch a private mount table
    (["--mount", "--pid", "--fork", "--mount-proc"], None, "still in the host's net namespace"),
    (["--mount", "--net"], None, "not the first process of a new pid namespace"),
    (["--mount", "--net", "--pid", "--fork", "--mount-proc"], {}, "no saved mnt namespace"),
])
def test_agent_refuses_to_set_up_without_fresh_namespaces(unshare_options, host_ns, reason):
    if api.basic_unavailable_reason():
        pytest.skip(api.basic_unavailable_reason())
    before = host_mounts()
    host = isolation.host_namespaces() if host_ns is None else host_ns
    run = subprocess.run(["unshare"] + unshare_options + ["--", api.PYTHON, "-I", "-B", "-c", api.BOOT,
                                                          api.REPO_ROOT, "--host-ns", json.dumps(host)],
                         input=b"{}\n", capture_output=True, timeout=30)
    if b"Operation not permitted" in run.stderr and b"unshare" in run.stderr:
        pytest.skip("namespaces are not permitted here")
    assert run.returncode == 3, run.stderr
    reply = json.loads(run.stdout.splitlines()[0])
    assert reply["ok"] is False and reply["kind"] == "isolation"
    assert reason in reply["error"]
    assert host_mounts() == before


def test_inside_every_namespace_differs_from_the_host(sandbox):
    host = isolation.namespaces()
    inside = sandbox.run_program(["sh", "-c", "for n in mnt net pid uts ipc; do readlink /proc/self/ns/$n; done"])
    assert inside.returncode == 0
    seen = inside.stdout().split()
    assert len(seen) == 5
    for kind, value in zip(("mnt", "net", "pid", "uts", "ipc"), seen):
        assert value != host[kind], kind
    assert sandbox.check_isolation() == []


@pytest.mark.parametrize("part, problem", [
    ("reboot", "'reboot' on the programs' PATH is "),
    ("sync", "/usr/bin/sync is the real command"),
    ("sys", "/sys is not the sandbox's tmpfs"),
    ("initd", "/etc/init.d is not the fake init script folder"),
    ("tmp", "/tmp is not the sandbox's tmpfs"),
])
def test_refuses_to_start_programs_once_isolation_is_undone(sandbox, part, problem):
    assert sandbox.run_program(["true"]).returncode == 0
    sandbox.tamper(part)
    assert any(problem in p for p in sandbox.check_isolation())
    with pytest.raises(IsolationError, match="refusing to start true: .*" + re.escape(problem)):
        sandbox.start_program(["true"])


@pytest.mark.parametrize("folder", ["/tmp", "/root", "/media", "/run", "/dev/shm", "/etc", "/sys"])
def test_private_folders_do_not_reach_the_host(sandbox, folder):
    name = "probe-%s" % uuid.uuid4().hex
    path = os.path.join(folder, name)
    run = sandbox.run_program(["sh", "-c", 'echo inside > "$1" && cat "$1"', "sh", path])
    assert (run.returncode, run.stdout()) == (0, "inside\n"), run.stderr()
    assert sandbox.read_text(path) == "inside\n"
    assert not os.path.exists(path)


def test_host_files_are_read_only_except_the_workdir(sandbox):
    targets = ["/usr/local/probe", "/var/tmp/probe", os.path.join(api.REPO_ROOT, "probe"), "/etc/init.d/probe"]
    for target in targets:
        run = sandbox.run_program(["sh", "-c", 'echo x > "$1"', "sh", target])
        assert run.returncode != 0, target
        assert not os.path.exists(target)
    mine = os.path.join(sandbox.workdir, "from-inside")
    assert sandbox.run_program(["sh", "-c", 'echo x > "$1"', "sh", mine]).returncode == 0
    with open(mine) as f:
        assert f.read() == "x\n"


def test_programs_cannot_mount_or_undo_the_sandbox(sandbox):
    for argv in (["mount", "-t", "tmpfs", "none", "/mnt"], ["umount", "-l", "/sys"], ["umount", "/usr/bin/sync"]):
        assert sandbox.run_program(argv).returncode != 0, argv
    assert sandbox.check_isolation() == []


def test_devices_are_only_the_harmless_ones(sandbox):
    entries = set(sandbox.listdir("/dev"))
    assert entries >= {"null", "zero", "urandom", "random", "ptmx", "pts", "log"}
    assert not {e for e in entries if e.startswith(("sd", "vd", "mmcblk", "loop", "mem", "kmsg", "tty0"))}
    # a pseudo-terminal pair works (the simulated Modbus line needs one)
    run = sandbox.run_program([api.PYTHON, "-c", "import os; m, s = os.openpty(); os.write(s, b'hi'); print(os.read(m, 2))"])
    assert run.stdout() == "b'hi'\n", run.stderr()
