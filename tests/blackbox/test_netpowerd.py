"""netpowerd on the board stand-in: command line, daemon, power-fail pattern, port states."""

import os
import signal

import pytest

from sandbox.harness import BoardTree
from sandbox.harness.waiting import wait_until

NETPOWERD = os.path.join(os.environ.get("TARVO_BUILD_DIR", ""), "bin", "netpowerd")
LEDS = "/sys/devices/platform/leds-gpio/leds/"
UNTOUCHED = ("keep", "keep")
USAGE = ("Usage : %s\n"
         "\t--power   to manager power\n"
         "\t--eth1    to manager ethernet 1\n"
         "\t--eth2    to manager ethernet 2\n")


def board():
    """The ten LEDs holding a value no write of netpowerd gives, so that each write shows."""
    tree = BoardTree()
    for colour in ("red", "green"):
        for number in range(1, 6):
            tree.gpio_led("led-%s-%d" % (colour, number), brightness="keep", trigger="keep")
    return tree


def led(sb, name):
    return tuple(sb.read_text(LEDS + name + "/" + attribute).strip() for attribute in ("trigger", "brightness"))


def leds(sb, *names):
    return {name: led(sb, name) for name in names}


def wait_leds(sb, expected, timeout=15):
    wait_until(lambda: leds(sb, *expected) == expected, timeout,
               lambda: "the LEDs %s; they are %s" % (expected, leds(sb, *expected)))


def touched(sb):
    every = ["led-%s-%d" % (colour, number) for colour in ("red", "green") for number in range(1, 6)]
    return {name: state for name, state in leds(sb, *every).items() if state != UNTOUCHED}


def start_daemon(sb, option):
    """netpowerd started from a shell, as a parent other than init; returns the daemon it leaves."""
    launcher = sb.run_program(["sh", "-c", '"$0" "$1"; echo "status $?"', NETPOWERD, option], name="netpowerd")
    daemons = [p for p in sb.processes() if p["argv"] == [NETPOWERD, option]]
    assert len(daemons) == 1, sb.processes()
    assert daemons[0]["ppid"] == 1  # the invoking process has ended: init adopted the daemon
    return launcher, sb.attach(daemons[0]["pid"], "netpowerd " + option)


@pytest.mark.parametrize("args", [[], ["--power", "--eth1"], ["--powerx"], ["--eth2", ""], ["eth1"]])
def test_any_other_command_line_prints_the_usage_and_ends_with_1(make_sandbox, args):
    sb = make_sandbox(sys_tree=board().gpio(24, value=0, active_low=0))
    run = sb.run_program([NETPOWERD] + args)
    assert run.returncode == 1
    assert run.stdout() == USAGE % NETPOWERD
    assert touched(sb) == {}


def test_started_by_init_it_watches_nothing_and_ends_with_0(make_sandbox):
    sb = make_sandbox(sys_tree=board().gpio(24, value=0, active_low=0))
    run = sb.run_program([NETPOWERD, "--power"])  # the sandbox's first process is its parent
    assert run.returncode == 0
    assert run.stdout() == "Start power management\n"
    assert [p for p in sb.processes() if p["argv"][:1] == [NETPOWERD]] == []
    assert touched(sb) == {}


def test_power_line_low_blinks_the_power_led_until_the_line_file_goes(make_sandbox):
    sb = make_sandbox(sys_tree=board().gpio(24, value=0, active_low=0))
    launcher, daemon = start_daemon(sb, "--power")
    assert launcher.stdout() == "Start power management\nstatus 0\n"

    wait_leds(sb, {"led-red-5": ("timer", "keep")})
    assert touched(sb) == {"led-red-2": ("none", "0"), "led-green-2": ("none", "0"),
                           "led-green-5": ("none", "0"), "led-red-5": ("timer", "keep")}

    sb.remove("/sys/class/gpio/gpio24/value")
    assert daemon.wait(15) == 1
    assert "open: No such file or directory" in launcher.stderr()


def test_a_fifo_in_place_of_the_line_value_is_a_failed_read_and_the_watch_goes_on(make_sandbox):
    sb = make_sandbox(sys_tree=board().gpio(24, value=1, active_low=0))
    # A FIFO without writer: an open for reading would wait for one for ever.
    value = "/sys/class/gpio/gpio24/value"
    sb.remove(value)
    assert sb.run_program(["mkfifo", value]).returncode == 0
    launcher, daemon = start_daemon(sb, "--power")
    wait_until(lambda: launcher.stderr().count("read: Invalid argument\n") >= 2, 15,
               lambda: "a failed read on each poll; stderr: %r" % launcher.stderr())
    assert touched(sb) == {}

    # The file back at once: a missing one would end the watcher.
    sb.write_file(value + ".new", "0\n")
    assert sb.run_program(["mv", "-f", value + ".new", value]).returncode == 0
    wait_leds(sb, {"led-red-5": ("timer", "keep")})
    assert daemon.poll() is None
    assert daemon.terminate()
    assert daemon.wait(15) == -signal.SIGTERM


def test_eth1_shows_a_conflict_no_carrier_and_the_default_address(make_sandbox):
    sb = make_sandbox(sys_tree=board().net_carrier("eth1", 1), interfaces={"eth1": "192.0.2.10/24"},
                      fake_results={"arping": {"exit": 1}})
    sb.write_file("/etc/udhcpc/udhcpc.action", '#!/bin/sh\nBR0_DEFAULT_ADDRESS="192.0.2.1"\n')
    launcher, daemon = start_daemon(sb, "--eth1")
    assert launcher.stdout() == "Start ethernet 1 management\nstatus 0\n"

    # another host answers for the address: red on, green off
    wait_leds(sb, {"led-red-3": ("none", "1"), "led-green-3": ("none", "0")})
    sb.wait_for_command("arping", ["-D", "-I", "eth1", "-c", "2", "192.0.2.10"])
    assert sb.read_text("/tmp/FBIP") == "192.0.2.1\n"

    sb.write_file("/sys/class/net/eth1/carrier", "0\n")
    wait_leds(sb, {"led-red-3": ("none", "0"), "led-green-3": ("none", "0")})

    # carrier back, nobody else answers, and the address is the board's default one: green blinks
    sb.set_fake_result("arping", exit=0)
    sb.write_file("/etc/udhcpc/udhcpc.action", 'BR0_DEFAULT_ADDRESS="192.0.2.10"\n')
    sb.write_file("/sys/class/net/eth1/carrier", "1\n")
    wait_leds(sb, {"led-red-3": ("none", "0"), "led-green-3": ("timer", "0")})
    assert set(touched(sb)) == {"led-red-3", "led-green-3"}

    assert daemon.terminate()
    assert daemon.wait(15) == -signal.SIGTERM


def test_eth2_watches_eth0_and_without_address_blinks_red(make_sandbox):
    sb = make_sandbox(sys_tree=board().net_carrier("eth0", 1))
    launcher, daemon = start_daemon(sb, "--eth2")
    wait_leds(sb, {"led-red-4": ("timer", "keep"), "led-green-4": ("none", "0")})
    assert touched(sb) == {"led-red-4": ("timer", "keep"), "led-green-4": ("none", "0")}
    assert sb.commands("arping") == []
    assert daemon.terminate()
    assert daemon.wait(15) == -signal.SIGTERM
