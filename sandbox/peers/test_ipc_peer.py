"""The test peer against itself: both sides of the handshake, the held buffer,
the server's reset, recording and the command line."""

import json
import os
import subprocess
import sys

import pytest

from ipc_peer import IpcPeer, SYSTEM_ENDPOINTS

HERE = os.path.dirname(os.path.abspath(__file__))
REQUEST = '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_REQUESTED"}'
ACCEPTED = '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_ACCEPTED"}'
DENIED = '{"id":"AUTHORIZATION","parameters":{},"type":"ACK_DENIED"}'
RESET = '{"id":"AUTHORIZATION","parameters":{},"type":"RESET"}'


def test_client_and_server_authenticate_and_release_the_ten_most_recent(folder):
    server = IpcPeer.for_role("controller", folder)
    client = IpcPeer("ipc://%s/ct-be.ipc" % folder, False, "client", name="backend")
    for n in range(11):
        client.send("TEST", "M%d" % n)
    with server, client:
        client.wait_authenticated()
        server.wait_for("TEST", count=10)
        assert [f.type for f in server.received("TEST")] == ["M%d" % n for n in range(1, 11)]
        assert client.dropped == 1
        assert [f.text for f in server.frames()[:2]] == [REQUEST, ACCEPTED]
        assert client.sent()[0].text == REQUEST
        # A reset from the server: the client asks again and is accepted again.
        server.send_raw(RESET)
        server.wait_for("AUTHORIZATION", "ACK_REQUESTED", count=2)
        client.wait_authenticated()


def test_denying_server_and_reset_of_a_waiting_server(folder):
    with IpcPeer.for_role("middleend", folder, accept=False, reset_after=0.3) as server:
        with IpcPeer("ipc://%s/me-be.ipc" % folder, False, None, name="raw") as raw:
            first = raw.wait_for("AUTHORIZATION", "RESET", timeout=15)
            assert raw.quiet(0.6, "AUTHORIZATION", "RESET")  # one reset per wait
            raw.send_raw(REQUEST)
            denied = raw.wait_for("AUTHORIZATION", "ACK_DENIED")
            assert denied.time > first.time
            assert not server.authenticated
            raw.wait_for("AUTHORIZATION", "RESET", count=2, timeout=15)  # a new wait began


def test_records_frames_as_json_lines_and_refuses_system_endpoints(folder):
    record = os.path.join(folder, "frames.jsonl")
    with IpcPeer("ipc://%s/x.ipc" % folder, True, None, record_path=record) as one:
        with IpcPeer("ipc://%s/x.ipc" % folder, False, None) as two:
            two.send("A", "B", {"k": [1, 2.5, "s"]})
            got = one.wait_for("A", "B")
            assert got.parameters == {"k": [1, 2.5, "s"]}
            one.send_raw("not json")
            assert two.wait_for().message is None
    lines = [json.loads(line) for line in open(record, encoding="utf-8")]
    assert [(line["dir"], line["text"]) for line in lines] == [
        ("in", '{"id":"A","parameters":{"k":[1,2.5,"s"]},"type":"B"}'),
        ("out", "not json"),
    ]
    assert all(line["t"] >= 0 for line in lines)
    for endpoint in SYSTEM_ENDPOINTS:
        with pytest.raises(ValueError):
            IpcPeer(endpoint, True, "server")


def test_command_line_plays_a_role_and_waits_for_an_answer(folder):
    with IpcPeer("ipc://%s/be-ms.ipc" % folder, True, "server", name="backend") as backend:
        backend.on("SUPERVISION", "PING", lambda peer, frame: peer.send("SUPERVISION", "PING_ACK"))
        run = subprocess.run(
            [sys.executable, os.path.join(HERE, "ipc_peer.py"), "--folder", folder, "--role", "maintenanceshell",
             "--send", "SUPERVISION/PING", "--expect", "SUPERVISION/PING_ACK", "--duration", "10"],
            capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        printed = [json.loads(line) for line in run.stdout.splitlines()]
        assert [p["text"] for p in printed if p["dir"] == "out"][:2] == [
            REQUEST, '{"id":"SUPERVISION","parameters":{},"type":"PING"}']
        backend.wait_for("SUPERVISION", "PING")


def test_command_line_answers_what_it_receives(folder):
    # A stand-in started by an init script: announces itself, then answers.
    with IpcPeer("ipc://%s/ct-me.ipc" % folder, True, "server", name="controller") as controller:
        process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "ipc_peer.py"), "--endpoint", "ipc://%s/ct-me.ipc" % folder,
             "--role", "middleend", "--connect", "--handshake", "client", "--send", "SUPERVISION/START_ACK",
             "--answer", "SUPERVISION/PING=SUPERVISION/PING_ACK",
             "--answer", 'SUPERVISION/POWER_FAIL=SUPERVISION/STOP_ACK/{"why":"asked"}', "--duration", "20"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            controller.wait_for("SUPERVISION", "START_ACK")
            controller.send("SUPERVISION", "PING")
            controller.wait_for("SUPERVISION", "PING_ACK")
            controller.send("SUPERVISION", "POWER_FAIL")
            stop = controller.wait_for("SUPERVISION", "STOP_ACK")
            assert stop.text == '{"id":"SUPERVISION","parameters":{"why":"asked"},"type":"STOP_ACK"}'
        finally:
            process.kill()
            process.communicate()


def test_backend_role_is_the_client_of_the_controller(folder):
    with IpcPeer.for_role("controller", folder) as controller, IpcPeer.for_role("backend", folder) as backend:
        backend.send("SUPERVISION", "START_ACK")
        controller.wait_for("SUPERVISION", "START_ACK")
        assert backend.authenticated


def test_command_line_refuses_an_answer_without_its_message(folder, capsys):
    from ipc_peer import main
    with pytest.raises(SystemExit):
        main(["--folder", folder, "--answer", "SUPERVISION/PING"])
    assert "expected ID/TYPE=ID/TYPE" in capsys.readouterr().err
