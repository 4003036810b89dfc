"""The demo as CI runs it: the whole board for a while, then the power fail."""

import os
import subprocess

import pytest

from rig import REPO, build_dir
from sandbox.harness import unavailable_reason

DEMO = os.path.join(REPO, "sandbox", "demo", "demo.py")
# Long enough for the start chain: the controller judges the database 30 s after starting it.
DURATION = 50


def last_screen(output):
    return output[output.rindex("Tarvo gateway demo"):]


def rows(screen, product):
    return [line for line in screen.splitlines() if line.startswith(product)]


def test_demo_shows_modbus_and_onboard_measurements_then_the_ordered_stop(tmp_path):
    reason = unavailable_reason()
    if reason:
        pytest.skip("no sandbox on this machine: %s" % reason)
    run = subprocess.run(["/usr/bin/python3", "-B", DEMO, "--build", build_dir(), "--duration", str(DURATION),
                          "--workdir", str(tmp_path / "demo")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=DURATION + 120)
    assert run.returncode == 0, run.stdout[-3000:]
    screen = last_screen(run.stdout)
    assert "started by the controller: mongodb, middleend, historian, backend" in screen
    # Meters on the line and the board's own inputs; the level input leaves its 4-20 mA loop now and then.
    for product, statuses in (("Main incomer (J9+)", ("ok",)), ("Sub-meter pulses (CI1)", ("ok",)),
                              ("Tank level (AIIN1)", ("ok", "n/a")), ("Board (AITEMP)", ("ok",)),
                              ("Door contact (BI2)", ("ok",))):
        assert rows(screen, product), screen
        assert all(line.split()[-1] in statuses for line in rows(screen, product)), screen
    stop = run.stdout[run.stdout.rindex("power fail:"):]
    assert stop.index("/etc/init.d/backend stop") < stop.index("/etc/init.d/mongodb stop")
    assert "stop sequence complete, no reboot" in stop
