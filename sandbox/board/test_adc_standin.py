"""The converter stand-in read as the controller reads it: each channel writes its words, then
reads "value", many times in a row; every read gets its own channel's text."""

import json
import os
import stat
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from adc_standin import unavailable_reason  # noqa: E402


@pytest.fixture
def converter():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    folder = tempfile.mkdtemp(prefix="tarvo-adc-")
    with open(os.path.join(folder, "value"), "w") as plain:
        plain.write("0\n")  # as the board tree lays it out: it stays a regular file
    process = subprocess.Popen([sys.executable, os.path.join(HERE, "adc_standin.py"), "--dir", folder,
                                "--value", "0xb080=1.25", "--value", "0xa0c0=41.0"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().startswith("converter ready")
    yield folder, process
    process.kill()
    process.wait()
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)


def write(folder, name, text):
    # As the controller writes a sysfs attribute: truncate, write, close.
    descriptor = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(descriptor, text.encode())
    os.close(descriptor)


def read_channel(folder, ending, word):
    write(folder, "ending", ending)
    write(folder, "configuration", word)
    # As the controller opens a board file: it reads nothing but a regular file.
    descriptor = os.open(os.path.join(folder, "value"), os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        assert stat.S_ISREG(os.fstat(descriptor).st_mode)
        return os.read(descriptor, 4097).decode().replace("\n", "")
    finally:
        os.close(descriptor)


def command(process, text):
    process.stdin.write(text + "\n")
    process.stdin.flush()
    return process.stdout.readline().rstrip("\n")


def test_interleaved_channels_each_read_their_own_text(converter):
    folder, process = converter
    seen = []
    for _ in range(100):
        seen.append(read_channel(folder, "single", "0xb080"))
        seen.append(read_channel(folder, "single", "0xa0c0"))
        seen.append(read_channel(folder, "differential", "0xa185"))
    assert seen == ["1.25", "41.0", "0"] * 100
    assert json.loads(command(process, "reads")[len("READS "):]) == {"0xb080": 100, "0xa0c0": 100, "0xa185": 100}


def test_texts_change_on_command(converter):
    folder, process = converter
    assert command(process, "set 0xb080 2.500") == "OK"
    assert read_channel(folder, "single", "0xb080") == "2.500"
    assert command(process, "set 0xb080 ") == "ERROR unknown command 'set 0xb080'"
    assert command(process, "bogus") == "ERROR unknown command 'bogus'"


def test_a_read_without_a_new_configuration_is_still_served(converter):
    folder, _process = converter
    assert read_channel(folder, "single", "0xa0c0") == "41.0"
    with open(os.path.join(folder, "value")) as value:
        assert value.read() == "41.0\n"
