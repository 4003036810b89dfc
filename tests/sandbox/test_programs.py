"""Programs and services in the sandbox: exit codes, output, readiness, and a clean end."""

import json
import os
import signal
import subprocess
import time

import pytest

from sandbox.harness import PIPE, Ready, ServiceError, ServiceSpec, WaitTimeout, api, processes_in_namespace
from sandbox.harness.waiting import wait_until

PY = api.PYTHON


@pytest.mark.parametrize("argv, code", [
    (["true"], 0),
    (["sh", "-c", "exit 3"], 3),
    ([PY, "-c", "raise SystemExit(-1)"], 255),  # main returning -1, as the backend does on a fatal start
    (["sh", "-c", "kill -KILL $$"], -signal.SIGKILL),
    (["sh", "-c", "kill -TERM $$"], -signal.SIGTERM),
])
def test_exit_code_is_returned(sandbox, argv, code):
    assert sandbox.run_program(argv).returncode == code


def test_output_input_environment_and_folder(sandbox):
    run = sandbox.run_program(["sh", "-c", 'cat; echo "$X $PWD"; echo oops >&2'], stdin="in\n", env={"X": "x"}, cwd="/tmp")
    assert run.stdout() == "in\nx /tmp\n"
    assert run.stderr() == "oops\n"


def test_stdin_pipe_drives_a_program(sandbox):
    process = sandbox.start_program(["sh", "-c", "while read l; do echo got $l; done; echo eof"], stdin=PIPE)
    process.write("a\nb\n")
    process.wait_for_output("got b")
    assert process.poll() is None
    process.close_stdin()
    assert process.wait(10) == 0
    assert process.stdout() == "got a\ngot b\neof\n"
    with pytest.raises(ValueError, match="no stdin pipe"):
        process.write("late\n")


def test_missing_program_is_an_error(sandbox):
    with pytest.raises(FileNotFoundError, match="cannot run no-such-program"):
        sandbox.start_program(["no-such-program"])


def test_wait_times_out_and_run_program_kills(sandbox):
    process = sandbox.start_program(["sleep", "100"])
    with pytest.raises(WaitTimeout, match="still runs"):
        process.wait(0.2)
    assert process.stop(timeout=5) == -signal.SIGTERM
    with pytest.raises(WaitTimeout):
        sandbox.run_program(["sleep", "100"], timeout=0.2)
    assert all("sleep" not in p["argv"] for p in sandbox.processes())


def test_service_waits_for_readiness(sandbox):
    server = ("import socket, sys, time\n"
              "time.sleep(0.3)\n"
              "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', 27017)); s.listen()\n"
              "print('listening', flush=True)\n"
              "while True:\n"
              "    c, _ = s.accept(); c.sendall(b'hello ' + c.recv(100)); c.close()\n")
    service = sandbox.start_service("server", [PY, "-c", server], ready=Ready.tcp(27017))
    assert service.poll() is None
    client = sandbox.run_program([PY, "-c", "import socket; c = socket.create_connection(('localhost', 27017));"
                                  "c.sendall(b'board'); print(c.recv(100).decode())"])
    assert client.stdout() == "hello board\n", client.stderr()
    assert sandbox.stop_service("server") == -signal.SIGTERM


def test_service_spec_and_readiness_failures(sandbox):
    spec = ServiceSpec(name="peer", argv=["sh", "-c", "echo READY; exec sleep 100"], ready=Ready.output("READY"))
    assert sandbox.start_service(spec).poll() is None
    with pytest.raises(ServiceError, match="already runs"):
        sandbox.start_service(spec)
    with pytest.raises(ServiceError, match="(?s)exited with 2 before the file /tmp/never.*--- stderr of broken:\nbad config"):
        sandbox.start_service("broken", ["sh", "-c", "echo bad config >&2; exit 2"], ready=Ready.file("/tmp/never"))
    with pytest.raises(ServiceError, match="not ready after 0.3 s"):
        sandbox.start_service("slow", ["sleep", "100"], ready=Ready.log("never logged"), ready_timeout=0.3)


def test_loopback_only(sandbox):
    run = sandbox.run_program([PY, "-c", "import socket; print(sorted(n for _, n in socket.if_nameindex()))"])
    assert run.stdout() == "['lo']\n"
    run = sandbox.run_program([PY, "-c", "import socket; socket.create_connection(('192.0.2.1', 80), timeout=2)"])
    assert run.returncode != 0 and "unreachable" in run.stderr()


def test_close_leaves_no_process(make_sandbox):
    sb = make_sandbox()
    stubborn = sb.start_service("stubborn", ["sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"],
                                ready=Ready.output("up"))
    # a daemon that left its session, as what the init scripts start does
    sb.run_program(["sh", "-c", "setsid sh -c 'trap \"\" TERM; sleep 1000' </dev/null >/dev/null 2>&1 &"])
    assert stubborn.poll() is None
    namespace = sb.pid_namespace
    assert len(processes_in_namespace(namespace)) >= 3
    sb.close()
    assert processes_in_namespace(namespace) == []
    assert not os.path.exists("/proc/%d" % sb.agent_pid)


def test_sandbox_ends_when_the_test_process_dies(tmp_path):
    if api.unavailable_reason():
        pytest.skip(api.unavailable_reason())
    script = ("import sys, time; sys.path.insert(0, %r)\n"
              "from sandbox.harness import Sandbox\n"
              "sb = Sandbox(workdir=%r).start()\n"
              "sb.start_program(['sleep', '1000'])\n"
              "print(sb.pid_namespace, flush=True)\n"
              "time.sleep(1000)\n") % (api.REPO_ROOT, str(tmp_path / "sb"))
    owner = subprocess.Popen([PY, "-c", script], stdout=subprocess.PIPE)
    namespace = owner.stdout.readline().decode().strip()
    assert namespace and processes_in_namespace(namespace)
    owner.kill()
    owner.wait()
    wait_until(lambda: processes_in_namespace(namespace) == [], 20,
               lambda: "the namespace to be empty; left: %s" % processes_in_namespace(namespace), interval=0.05)


def test_unavailable_for_a_user_other_than_root(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to another user")
    probe = "import sys; sys.path.insert(0, %r); from sandbox.harness import unavailable_reason; print(unavailable_reason())"
    run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PY, "-I", "-c",
                          probe % api.REPO_ROOT], capture_output=True, text=True, cwd="/")
    if run.returncode != 0:
        # e.g. the checkout lies under a folder that nobody may enter
        pytest.skip("the probe cannot run as nobody: " + (run.stderr.strip().splitlines() or ["?"])[-1])
    assert run.stdout.strip() == "the sandbox needs root (it makes mount, network and pid namespaces with unshare)"


def test_command_line_entry(tmp_path):
    if api.unavailable_reason():
        pytest.skip(api.unavailable_reason())
    run = subprocess.run([os.path.join(api.REPO_ROOT, "sandbox", "run"), "--workdir", str(tmp_path / "sb"), "--",
                          "sh", "-c", "logger -t demo -p user.err hello; reboot; echo done; exit 4"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 4, run.stderr
    assert "done" in run.stdout
    assert "<3> demo[0]: hello" in run.stderr
    assert "reboot" in run.stderr
    with open(tmp_path / "sb" / "commands.jsonl") as f:
        assert [json.loads(line)["name"] for line in f] == ["reboot"]
