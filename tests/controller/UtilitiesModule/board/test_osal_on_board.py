"""The controller's real OS services on the board stand-in: the init scripts and
commands they run, and the readings of the board's /proc and /sys files."""

import json
import os

from sandbox.harness import BoardTree, Ready

PROBE = os.environ.get("TARVO_OSAL_PROBE", "")

STAT = "cpu  300 0 100 1400 200 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n"
MEMINFO = "MemTotal:        2000 kB\nMemFree:          500 kB\nBuffers:          100 kB\nCached:           300 kB\n"
LISTENER = "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',27017))\ns.listen(4)\ntime.sleep(60)\n"


def run_probe(sb):
    probe = sb.run_program([PROBE], timeout=30)
    assert probe.returncode == 0, probe.stderr()
    return json.loads(probe.stdout())


def test_services_commands_and_readings(make_sandbox):
    board = BoardTree().attributes("devices/virtual/thermal/thermal_zone0", temp="47500\n",
                                   trip_point_1_temp="95000\n", trip_point_0_temp="105000\n")
    sb = make_sandbox(sys_tree=board, proc_files={"stat": STAT, "meminfo": MEMINFO})
    sb.make_dirs("/media/sd-mmcblk1p1")
    sb.start_service("database", ["/usr/bin/python3", "-c", LISTENER], ready=Ready.tcp(27017))

    result = run_probe(sb)

    assert result["started"] and result["restarted"] and result["synced"]
    assert not result["refused"]
    scripts = [[call.name] + call.args for call in sb.commands(kind="init.d")]
    assert scripts == [["mongodb", "start"], ["middleend", "restart", "no-bd-no-sd"]]
    assert [call.name for call in sb.commands(kind="command")] == ["sync"]
    assert result["load"] == 20.0  # (300 + 100) / 2000
    assert result["ram"] == 45.0  # (500 + 100 + 300) / 2000
    assert 0.0 <= result["root"] <= 100.0 and result["root"] == int(result["root"])
    assert (result["temperature"], result["hot"], result["critical"]) == (47500.0, 95000.0, 105000.0)
    assert result["database"] is True
    assert result["sd"] is True
    assert sb.read_text("/media/sd-mmcblk1p1/test_fs") == "it is a test to write FS"


def test_failures_are_reported_not_invented(make_sandbox):
    board = BoardTree().attributes("devices/virtual/thermal/thermal_zone0", temp="hot\n")
    sb = make_sandbox(sys_tree=board, proc_files={"stat": "cpu  0 0 0 0 0 0 0 0\n", "meminfo": "MemFree: 5 kB\n"})
    sb.set_fake_result("sync", exit=1)

    result = run_probe(sb)

    assert result["synced"] is False
    assert (result["load"], result["ram"], result["temperature"], result["hot"]) == (None, None, None, None)
    assert result["database"] is False
    assert result["sd"] is False
