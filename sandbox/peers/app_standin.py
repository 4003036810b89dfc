#!/usr/bin/python3
"""A stand-in for one of the board's applications that the controller starts and watches:
the middle end, the historian or the maintenance shell.

Started by the sandbox's fake init script (or directly), it plays the application on its two
links:
- to the controller ("ct-me.ipc", "ct-hi.ipc", "ct-ms.ipc"): connects, asks for authorization,
  sends "SUPERVISION"/"START_ACK" (not the maintenance shell), answers "PING" with "PING_ACK",
  and answers "POWER_FAIL" with "STOP_ACK" and ends, as a stopping application does;
- to the backend ("me-be.ipc" and "hi-be.ipc", bound; the maintenance shell connects to
  "be-ms.ipc"): accepts its authorization; the historian answers the backend's
  "VIRTUALPRODUCT"/"DATA_INIT" with a starting value for every measurement asked.

Every frame of both links (or of those named by --record-links) is appended as a JSON line to
<record-dir>/<role>-controller.jsonl and <record-dir>/<role>-backend.jsonl (see ipc_peer.py).
With --latest FILE it keeps in FILE, rewritten at most twice a second, what a screen would show:
the latest value of every measurement published to it ("VIRTUALPRODUCT"/"DATA_UPDATE") and the
latest "EVENT" messages of both links. SIGTERM ends it.

    app_standin.py --role historian --system --record-dir /work/run

Run it with /usr/bin/python3 (Debian's python3-zmq).
"""

import argparse
import collections
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ipc_peer import IpcPeer  # noqa: E402

# role: (controller endpoint, backend endpoint, the stand-in binds the backend's link)
LINKS = {
    "middleend": ("ct-me.ipc", "me-be.ipc", True),
    "historian": ("ct-hi.ipc", "hi-be.ipc", True),
    "maintenanceshell": ("ct-ms.ipc", "be-ms.ipc", False),
}
SUPERVISION = "SUPERVISION"
KEPT_EVENTS = 8


class Latest:
    """What the application received last: measurement values and events, written to a file."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.values = {}
        self.events = collections.deque(maxlen=KEPT_EVENTS)
        self.updates = 0
        self.changed = True

    def on_data(self, _peer, frame):
        with self.lock:
            for product in frame.parameters.get("products") or []:
                for item in (product.get("data") or []) if isinstance(product, dict) else []:
                    if not isinstance(item, dict):
                        continue
                    key = (product.get("productId"), item.get("channelId"), item.get("serviceId"))
                    if frame.type == "DATA_DELETE":
                        self.values.pop(key, None)
                    else:
                        self.values[key] = item
                        self.updates += 1
            self.changed = True

    def on_event(self, link):
        def record(_peer, frame):
            with self.lock:
                self.events.append({"link": link, "wall": frame.wall_time, "type": frame.type,
                                    "parameters": frame.parameters})
                self.changed = True
        return record

    def write(self):
        with self.lock:
            if not self.changed:
                return
            self.changed = False
            content = {"updates": self.updates, "events": list(self.events),
                       "values": [dict(item, productId=key[0]) for key, item in sorted(
                           self.values.items(), key=lambda entry: tuple(str(part) for part in entry[0]))]}
        temporary = self.path + ".new"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(content, out, ensure_ascii=False)
        os.replace(temporary, self.path)


def initial_values(request, value):
    """The historian's answer to "DATA_INIT": one entry per measurement asked."""
    entries = []
    for product in request.parameters.get("products") or []:
        if not isinstance(product, dict):
            continue
        for service in product.get("services") or []:
            if isinstance(service, dict):
                entries.append({"productId": product.get("productId"), "channelId": service.get("channelId"),
                                "serviceId": service.get("serviceId"), "value": value, "status": 1})
    return {"products": entries}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--role", choices=sorted(LINKS), required=True)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--folder", help="folder of the ipc endpoints")
    where.add_argument("--system", action="store_true",
                       help="the board's endpoints under /tmp (only inside the isolated sandbox)")
    parser.add_argument("--record-dir", help="folder for the frame records (default: none)")
    parser.add_argument("--record-links", default="controller,backend",
                        help="links recorded in --record-dir (default: controller,backend)")
    parser.add_argument("--latest", help="file for the latest values and events received")
    parser.add_argument("--no-start-ack", action="store_true", help="never send START_ACK")
    parser.add_argument("--no-ping-ack", action="store_true", help="never answer PING")
    parser.add_argument("--no-stop-ack", action="store_true", help="neither answer POWER_FAIL nor end on it")
    parser.add_argument("--initial-value", type=float, default=0.0,
                        help="the historian's starting value of every measurement (default 0)")
    args = parser.parse_args(argv)

    folder = "/tmp" if args.system else args.folder
    controller_file, backend_file, bind_backend = LINKS[args.role]

    def record(link):
        if not args.record_dir or link not in args.record_links.split(","):
            return None
        return os.path.join(args.record_dir, "%s-%s.jsonl" % (args.role, link))

    controller = IpcPeer("ipc://" + os.path.join(folder, controller_file), bind=False, handshake="client",
                         name=args.role + "-controller", record_path=record("controller"),
                         allow_system_endpoints=args.system, keep_frames=100)
    backend = IpcPeer("ipc://" + os.path.join(folder, backend_file), bind=bind_backend,
                      handshake="server" if bind_backend else "client", name=args.role + "-backend",
                      record_path=record("backend"), allow_system_endpoints=args.system, keep_frames=100)
    done = threading.Event()

    def on_ping(peer, _frame):
        if not args.no_ping_ack:
            peer.send(SUPERVISION, "PING_ACK")

    def on_power_fail(peer, _frame):
        if args.no_stop_ack:
            return
        if args.role != "maintenanceshell":
            peer.send(SUPERVISION, "STOP_ACK")
        done.set()

    controller.on(SUPERVISION, "PING", on_ping)
    controller.on(SUPERVISION, "POWER_FAIL", on_power_fail)
    if args.role == "historian":
        backend.on("VIRTUALPRODUCT", "DATA_INIT",
                   lambda peer, frame: peer.send("VIRTUALPRODUCT", "DATA_INIT",
                                                 initial_values(frame, args.initial_value)))
    latest = Latest(args.latest) if args.latest else None
    if latest:
        backend.on("VIRTUALPRODUCT", "DATA_UPDATE", latest.on_data)
        backend.on("VIRTUALPRODUCT", "DATA_DELETE", latest.on_data)
        backend.on("EVENT", None, latest.on_event("backend"))
        controller.on("EVENT", None, latest.on_event("controller"))
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())

    backend.start()
    controller.start()
    if args.role != "maintenanceshell" and not args.no_start_ack:
        controller.send(SUPERVISION, "START_ACK")  # kept back until the link is authenticated
    print("%s stand-in running" % args.role, flush=True)
    while not done.wait(0.5):
        if latest:
            latest.write()
    if latest:
        latest.write()
    controller.flush(2)
    controller.stop()
    backend.stop()
    print("%s stand-in stopped" % args.role, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
