"""The application stand-in against test peers that play the controller and the backend."""

import json
import os
import subprocess
import sys

from ipc_peer import IpcPeer
from sandbox.harness.waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "app_standin.py")


def read(path):
    with open(path) as source:
        return source.read()


def start(folder, role, *options):
    return subprocess.Popen([sys.executable, STANDIN, "--role", role, "--folder", folder, "--record-dir", folder]
                            + list(options), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def test_historian_acknowledges_its_start_pings_and_power_fail_and_answers_initial_values(folder):
    controller = IpcPeer("ipc://%s/ct-hi.ipc" % folder, True, "server", name="controller")
    backend = IpcPeer("ipc://%s/hi-be.ipc" % folder, False, "client", name="backend")
    with controller, backend:
        latest = os.path.join(folder, "latest.json")
        app = start(folder, "historian", "--initial-value", "41.5", "--latest", latest)
        try:
            controller.wait_for("SUPERVISION", "START_ACK")
            controller.send("SUPERVISION", "PING")
            controller.wait_for("SUPERVISION", "PING_ACK")
            backend.send("VIRTUALPRODUCT", "DATA_INIT",
                         {"products": [{"productId": 7, "services": [{"channelId": 0, "serviceId": 2}]}]})
            answer = backend.wait_for("VIRTUALPRODUCT", "DATA_INIT")
            assert answer.parameters == {"products": [{"productId": 7, "channelId": 0, "serviceId": 2,
                                                       "value": 41.5, "status": 1}]}
            item = {"channelId": 1, "serviceId": 3, "value": 230.5, "status": 1, "timestamp": 1700000000}
            backend.send("VIRTUALPRODUCT", "DATA_UPDATE", {"products": [{"productId": 101, "data": [item]}]})
            backend.send("EVENT", "ALARM", {"EventId": 4})
            wait_until(lambda: 'EVENT' in read(os.path.join(folder, "historian-backend.jsonl")), 10,
                       "the historian to receive the event")
            controller.send("SUPERVISION", "POWER_FAIL")
            controller.wait_for("SUPERVISION", "STOP_ACK")
            assert app.wait(10) == 0
            with open(latest) as source:
                shown = json.load(source)
            assert shown["values"] == [dict(item, productId=101)]
            assert [(e["link"], e["type"], e["parameters"]) for e in shown["events"]] == \
                [("backend", "ALARM", {"EventId": 4})]
        finally:
            if app.poll() is None:
                app.kill()
            app.communicate()
    with open(os.path.join(folder, "historian-controller.jsonl")) as record:
        texts = [json.loads(line)["text"] for line in record]
    assert '{"id":"SUPERVISION","parameters":{},"type":"POWER_FAIL"}' in texts


def test_silent_middle_end_sends_nothing_and_ends_on_sigterm(folder):
    controller = IpcPeer("ipc://%s/ct-me.ipc" % folder, True, "server", name="controller")
    with controller, IpcPeer("ipc://%s/me-be.ipc" % folder, False, "client", name="backend") as backend:
        app = start(folder, "middleend", "--no-start-ack", "--no-ping-ack", "--no-stop-ack")
        try:
            controller.wait_authenticated()
            backend.wait_authenticated()
            controller.send("SUPERVISION", "PING")
            controller.send("SUPERVISION", "POWER_FAIL")
            assert controller.quiet(1.0, "SUPERVISION")
            assert app.poll() is None
            app.terminate()
            assert app.wait(10) == 0
        finally:
            if app.poll() is None:
                app.kill()
            app.communicate()
