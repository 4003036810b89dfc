"""The board stand-in: /dev/log capture, fakes and init scripts, /sys tree, /proc files, plug-ins."""

import json
import os
import re
import time

import pytest

from sandbox.harness import EXTENSION_DIR, BoardTree, ServiceSpec, WaitTimeout, api
from sandbox.harness.waiting import wait_until

PY = api.PYTHON

SYSLOG_WRITER = """
import json, sys, syslog
for ident, option, priority, text in json.loads(sys.argv[1]):
    syslog.openlog(ident, option, syslog.LOG_USER)
    syslog.syslog(priority, text)
    syslog.closelog()
"""


def test_dev_log_lines_keep_priority_ident_pid_and_text(sandbox):
    # what the backend and the controller write, through glibc's syslog() like them
    lines = [
        ("TarvoBackEnd", 0, 5, "[info] Application starting..."),
        ("TarvoBackEnd", 0, 2, "[fatal] Initialization of Configuration Module failed"),
        ("TarvoBackEnd", 0, 3, "[error] [EXTENSION] N13ExtensionModule16ExtensionManagerE::Load, no: such"),
        ("TarvoController", 1, 4, "[warning] x"),
        ("TarvoController", 1, 7, "[debug] caf\u00e9 [1] done"),
    ]
    run = sandbox.run_program([PY, "-c", SYSLOG_WRITER, json.dumps(lines)])
    assert run.returncode == 0, run.stderr()
    sandbox.wait_for_log("caf\u00e9", timeout=10)
    got = [(l.ident, l.priority, l.facility, l.text) for l in sandbox.syslog_lines()]
    assert got == [(ident, priority, 1, text) for ident, _, priority, text in lines]
    pids = {l.ident: l.pid for l in sandbox.syslog_lines()}
    assert pids["TarvoBackEnd"] == 0 and pids["TarvoController"] == run.pid  # LOG_PID only for the latter
    assert re.fullmatch(r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d", sandbox.syslog_lines()[0].timestamp)


def test_log_queries(sandbox):
    sandbox.run_program(["logger", "-t", "TarvoBackEnd", "-p", "user.notice", "[info] Application started!"])
    mark = sandbox.log_mark()
    assert mark == 1
    sandbox.run_program(["logger", "-t", "TarvoBackEnd", "-p", "user.crit", "[info] Application started!"])
    assert sandbox.wait_for_log("Application started!", after=mark).priority == 2
    assert sandbox.find_log("Application started!", priority=5).seq == 1
    assert sandbox.find_log(re.compile(r"^\[info\] Application start(ed|ing)")).seq == 1
    assert sandbox.syslog_lines(ident="TarvoController") == []
    with pytest.raises(WaitTimeout, match=r"'Application stopped' from TarvoBackEnd.*\n<5> TarvoBackEnd"):
        sandbox.wait_for_log("Application stopped", timeout=0.2, ident="TarvoBackEnd")


def test_log_burst_is_not_lost(sandbox):
    writer = "import syslog\nfor i in range(2000): syslog.syslog(syslog.LOG_INFO, 'line %d' % i)"
    assert sandbox.run_program([PY, "-c", writer]).returncode == 0
    sandbox.wait_for_log("line 1999")
    assert [l.text for l in sandbox.syslog_lines()] == ["line %d" % i for i in range(2000)]


@pytest.mark.parametrize("command, name, args", [
    ("reboot", "reboot", []),
    ("/usr/sbin/reboot -f", "reboot", ["-f"]),
    ("/sbin/reboot", "reboot", []),
    ("sync", "sync", []),
    ("/bin/sync", "sync", []),
    ("arping -D -c 2 -I eth1 192.168.1.10", "arping", ["-D", "-c", "2", "-I", "eth1", "192.168.1.10"]),
    ("systemctl reboot", "systemctl", ["reboot"]),
    ("/etc/init.d/historian restart", "historian", ["restart"]),
])
def test_fake_commands_log_their_arguments(sandbox, command, name, args):
    if command.startswith(("/usr/", "/sbin/", "/bin/")) and not os.path.exists(command.split()[0]):
        pytest.skip("%s is not on this machine" % command.split()[0])  # e.g. a container without systemd
    run = sandbox.run_program(["sh", "-c", command])
    assert run.returncode == 0, run.stderr()
    calls = sandbox.commands()
    assert [(c.name, c.args) for c in calls] == [(name, args)]
    assert calls[0].kind == ("init.d" if "init.d" in command else "command")


def test_fake_result_can_be_set(sandbox):
    sandbox.set_fake_result("arping", exit=1, stdout="Received 1 response(s)\n")
    run = sandbox.run_program(["arping", "-D", "10.0.0.1"])
    assert (run.returncode, run.stdout()) == (1, "Received 1 response(s)\n")
    assert sandbox.wait_for_command("arping", ["-D", "10.0.0.1"]).kind == "command"
    with pytest.raises(WaitTimeout, match="no call of reboot"):
        sandbox.wait_for_command("reboot", timeout=0.1)


def eventually(read, expected, timeout=10.0):
    wait_until(lambda: read() == expected, timeout, lambda: "%r; read %r" % (expected, read()))


def host_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def test_init_script_starts_and_stops_its_command(make_sandbox):
    daemon = [PY, "-c", "import os, time; print('up', os.environ['ROLE'], flush=True); time.sleep(1000)"]
    sb = make_sandbox(init_scripts={"mongodb": ServiceSpec("mongodb", daemon, env={"ROLE": "db"})})
    assert sorted(sb.listdir("/etc/init.d")) == ["backend", "historian", "middleend", "mongodb"]
    assert sb.run_program(["/etc/init.d/mongodb", "start"]).returncode == 0
    pid = sb.init_script_pid("mongodb")
    assert pid is not None
    assert sb.run_program(["/etc/init.d/mongodb", "start"]).returncode == 0  # already running: same process
    assert sb.init_script_pid("mongodb") == pid
    eventually(lambda: host_text(os.path.join(sb.workdir, "out", "initd-mongodb.log")), "up db\n")
    sb.set_init_script("backend", ["sh", "-c", "echo backend >> /tmp/started; exec sleep 1000"])
    started = lambda: sb.read_text("/tmp/started") if sb.exists("/tmp/started") else ""  # noqa: E731
    assert sb.run_program(["/etc/init.d/backend", "start"]).returncode == 0
    eventually(started, "backend\n")
    assert sb.run_program(["/etc/init.d/backend", "restart"]).returncode == 0
    eventually(started, "backend\nbackend\n")
    assert sb.run_program(["/etc/init.d/mongodb", "status"]).returncode == 0
    assert sb.run_program(["/etc/init.d/mongodb", "stop"]).returncode == 0
    assert sb.init_script_pid("mongodb") is None
    assert sb.run_program(["/etc/init.d/mongodb", "status"]).returncode == 3
    assert [(c.name, c.args) for c in sb.commands(kind="init.d")] == [
        ("mongodb", ["start"]), ("mongodb", ["start"]), ("backend", ["start"]), ("backend", ["restart"]),
        ("mongodb", ["status"]), ("mongodb", ["stop"]), ("mongodb", ["status"])]


def test_init_script_exit_status_can_be_set_per_action(make_sandbox):
    daemon = [PY, "-c", "import time; time.sleep(1000)"]
    sb = make_sandbox(init_scripts={"mongodb": ServiceSpec("mongodb", daemon)})
    sb.set_init_script_result("mongodb", "start", exit=1)
    sb.set_init_script_result("middleend", "stop", exit=3)
    assert sb.run_program(["/etc/init.d/mongodb", "start"]).returncode == 1
    assert sb.init_script_pid("mongodb") is None  # a forced result does not act
    assert sb.run_program(["sh", "-c", "/etc/init.d/middleend stop"]).returncode == 3
    assert sb.run_program(["/etc/init.d/middleend", "start", "no-sd"]).returncode == 0
    sb.set_init_script_result("mongodb", "start", None)
    assert sb.run_program(["/etc/init.d/mongodb", "start"]).returncode == 0
    assert sb.init_script_pid("mongodb") is not None
    assert [(c.name, c.args) for c in sb.commands(kind="init.d")] == [
        ("mongodb", ["start"]), ("middleend", ["stop"]), ("middleend", ["start", "no-sd"]), ("mongodb", ["start"])]


def test_sys_tree_is_laid_out_and_shared_with_the_test(make_sandbox):
    tree = (BoardTree()
            .gpio(24, value=1, active_low=1)
            .counter("/sys/class/counter/input1", count=12)
            .led("led-red-1")
            .thermal_zone(0, temp=45000, hot=90000, critical=105000)
            .net_carrier("eth1", 0)
            .attributes("bus/iio/devices/device1", gain=2, vref=2500)
            .symlink("class/leds/led-green-1", "../../devices/platform/leds-gpio/leds/led-green-1")
            .attributes("devices/platform/leds-gpio/leds/led-green-1", brightness=0))
    sb = make_sandbox(sys_tree=tree)
    run = sb.run_program(["sh", "-c", "cat /sys/class/gpio/gpio24/value /sys/class/gpio/gpio24/active_low "
                          "/sys/class/counter/input1/count /sys/devices/virtual/thermal/thermal_zone0/temp "
                          "/sys/devices/virtual/thermal/thermal_zone0/trip_point_1_temp "
                          "/sys/devices/virtual/thermal/thermal_zone0/trip_point_0_temp "
                          "/sys/class/net/eth1/carrier /sys/bus/iio/devices/device1/vref "
                          "/sys/class/leds/led-green-1/brightness; "
                          "echo 1 > /sys/class/leds/led-red-1/brightness"])
    assert run.stdout().split() == ["1", "1", "12", "45000", "90000", "105000", "0", "2500", "0"], run.stderr()
    assert sb.read_text("/sys/class/leds/led-red-1/brightness") == "1\n"
    sb.write_file("/sys/class/gpio/gpio24/value", "0\n")
    assert sb.run_program(["cat", "/sys/class/gpio/gpio24/value"]).stdout() == "0\n"
    with pytest.raises(ValueError):
        BoardTree().file("/etc/passwd", "x")


def test_proc_files_and_etc_fixtures(make_sandbox):
    sb = make_sandbox(proc_files={"meminfo": "MemTotal: 1000 kB\nMemFree: 10 kB\n"})
    assert sb.run_program(["cat", "/proc/meminfo"]).stdout() == "MemTotal: 1000 kB\nMemFree: 10 kB\n"
    sb.set_proc_file("meminfo", "MemTotal: 1000 kB\nMemFree: 900 kB\n")
    sb.set_proc_file("stat", "cpu  1 2 3 4 5 6 7 0 0 0\n")
    assert sb.run_program(["cat", "/proc/meminfo", "/proc/stat"]).stdout() == (
        "MemTotal: 1000 kB\nMemFree: 900 kB\ncpu  1 2 3 4 5 6 7 0 0 0\n")
    with pytest.raises(ValueError, match="set_proc_file"):
        sb.write_file("/proc/stat", "x")
    host_had = os.path.exists("/etc/udhcpc/udhcpc.action")
    sb.write_file("/etc/udhcpc/udhcpc.action", "ip=192.168.0.7\n")
    assert sb.run_program(["cat", "/etc/udhcpc/udhcpc.action"]).stdout() == "ip=192.168.0.7\n"
    assert os.path.exists("/etc/udhcpc/udhcpc.action") == host_had


def test_plugins_of_the_build_are_in_the_extension_folder(make_sandbox, tmp_path):
    build = tmp_path / "build"
    (build / "extensions").mkdir(parents=True)
    (build / "extensions" / "libSERIALBUS.so").write_bytes(b"driver")
    (build / "other").mkdir()
    (build / "other" / "libTestProduct.so").write_bytes(b"product")
    sb = make_sandbox(build_dir=build)
    assert sb.listdir(EXTENSION_DIR) == ["libSERIALBUS.so"]
    assert sb.read_bytes(EXTENSION_DIR + "/libSERIALBUS.so") == b"driver"
    assert sb.run_program(["sh", "-c", "echo x > %s/libSERIALBUS.so" % EXTENSION_DIR]).returncode != 0
    assert sb.run_program(["cat", str(build / "other" / "libTestProduct.so")]).stdout() == "product"

    chosen = make_sandbox(build_dir=build, extensions={"libJ9+.so": build / "other" / "libTestProduct.so"})
    assert chosen.listdir(EXTENSION_DIR) == ["libJ9+.so"]
    assert chosen.read_bytes(EXTENSION_DIR + "/libJ9+.so") == b"product"
    assert make_sandbox(build_dir=build, extensions=[]).listdir(EXTENSION_DIR) == []


def test_bad_host_paths_are_refused(tmp_path):
    for kwargs in ({"workdir": "/tmp"}, {"workdir": "/"}, {"workdir": tmp_path, "binds": ["/etc"]},
                   {"workdir": tmp_path, "build_dir": "/run/x"}):
        with pytest.raises(ValueError):
            api.Sandbox(**kwargs)


def test_test_process_talks_zeromq_with_a_program_inside(sandbox):
    zmq = pytest.importorskip("zmq")
    context = zmq.Context()
    peer = context.socket(zmq.PAIR)
    peer.setsockopt(zmq.LINGER, 0)
    peer.setsockopt(zmq.RCVTIMEO, 10000)
    try:
        peer.bind(sandbox.ipc_endpoint("/tmp/ct-be.ipc"))  # the test plays the controller
        assert sandbox.stat("/tmp/ct-be.ipc")["is_socket"]
        program = ("import zmq; s = zmq.Context().socket(zmq.PAIR); s.connect('ipc:///tmp/ct-be.ipc');"
                   "s.send_json({'type': 'SUPERVISION', 'id': 'START_ACK'}); print(s.recv_json()['id'])")
        process = sandbox.start_program([PY, "-c", program])
        assert peer.recv_json() == {"type": "SUPERVISION", "id": "START_ACK"}
        peer.send_json({"type": "SUPERVISION", "id": "PING"})
        assert process.wait(10) == 0, process.stderr()
        assert process.stdout() == "PING\n"
    finally:
        peer.close()
        context.term()
    sandbox.symlink("/etc/passwd", "/tmp/planted")
    with pytest.raises(ValueError, match="symbolic link"):
        sandbox.host_path("/tmp/planted")
