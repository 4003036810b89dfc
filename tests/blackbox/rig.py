"""A backend on the board stand-in: database, peers and the real program.

Black-box tests and the demo build on this: a sandbox (sandbox/harness) with the
MongoDB stand-in serving a fixture, ZeroMQ peers for the controller, middle end and
historian bound by the test process, and the `backend` binary of the build.
"""

import glob
import json
import os
import sys
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
for path in (REPO, os.path.join(REPO, "sandbox", "peers")):
    if path not in sys.path:
        sys.path.insert(0, path)

from ipc_peer import IpcPeer  # noqa: E402
from sandbox.harness import PIPE, Ready, ServiceSpec  # noqa: E402

MONGO_STANDIN = os.path.join(REPO, "sandbox", "mongo", "mongo_standin.py")
FIXTURES = os.path.join(REPO, "sandbox", "fixtures")
BACKEND_IDENT = "TarvoBackEnd"

# Links of the backend: peer role -> (endpoint inside the sandbox, the peer binds).
PEER_ENDPOINTS = {
    "controller": "/tmp/ct-be.ipc",
    "middleend": "/tmp/me-be.ipc",
    "historian": "/tmp/hi-be.ipc",
}


def build_dir():
    path = os.environ.get("TARVO_BUILD_DIR")
    if not path:
        raise RuntimeError("TARVO_BUILD_DIR names the build folder")
    return path


def extensions(*extra_dirs):
    """Plug-in files by name: the build's plug-ins, then test plug-ins (later wins)."""
    found = {}
    folders = [os.path.join(build_dir(), "extensions")]
    test_plugins = os.environ.get("TARVO_TEST_PLUGIN_DIR")
    if test_plugins:
        folders.append(test_plugins)
    folders.extend(extra_dirs)
    for folder in folders:
        for library in sorted(glob.glob(os.path.join(folder, "lib*.so"))):
            found[os.path.basename(library)] = library
    return found


def database(collections=None, failures=None, base=None):
    """A database fixture: a named file of sandbox/fixtures, with collections replaced."""
    content = {"database": "MiddleEndDb", "collections": {}}
    if base:
        with open(os.path.join(FIXTURES, base)) as source:
            content = json.load(source)
    content.setdefault("collections", {})
    for name, documents in (collections or {}).items():
        content["collections"][name] = documents
    if failures:
        content["failures"] = dict(failures)
    return content


class BackendRig:
    """Starts and stops what a black-box test of the backend needs, in one sandbox."""

    def __init__(self, sandbox, workdir):
        self.sb = sandbox
        self.workdir = str(workdir)
        self.peers = {}
        self.backend = None
        self.db = None

    # ---- stand-ins ---------------------------------------------------------

    def start_database(self, content):
        """Serves the fixture (a dict, see database()) on 127.0.0.1:27017."""
        path = os.path.join(self.workdir, "middleenddb.json")
        with open(path, "w") as out:
            json.dump(content, out, indent=1)
        spec = ServiceSpec("mongodb", ["/usr/bin/python3", MONGO_STANDIN, "--fixture", path, "--control"],
                           ready=Ready.tcp(27017), stdin=PIPE)
        self.db = self.sb.start_service(spec)
        return self.db

    def load_database(self, content):
        """Serves another database from now on (a dict, see database())."""
        self._loads = getattr(self, "_loads", 0) + 1
        path = os.path.join(self.workdir, "middleenddb-%d.json" % self._loads)
        with open(path, "w") as out:
            json.dump(content, out, indent=1)
        answered = self.db.stdout().count("OK\n")
        self.db.write("load %s\n" % path)
        deadline = time.monotonic() + 10
        while self.db.stdout().count("OK\n") <= answered:
            if "ERROR" in self.db.stdout() or time.monotonic() > deadline:
                raise AssertionError("the stand-in did not load %s: %s" % (path, self.db.stdout()[-500:]))
            time.sleep(0.02)

    def start_peers(self, *roles, **options):
        """Binds the peers the backend connects to; they answer its handshake."""
        for role in roles or tuple(PEER_ENDPOINTS):
            peer = IpcPeer(self.sb.ipc_endpoint(PEER_ENDPOINTS[role]), bind=True, handshake="server",
                           name=role, record_path=os.path.join(self.workdir, role + ".jsonl"), **options)
            self.peers[role] = peer.start()
        return self.peers

    def peer(self, role):
        return self.peers[role]

    # ---- the program -------------------------------------------------------

    def start_backend(self):
        self.backend = self.sb.start_program([os.path.join(build_dir(), "src", "backend")], name="backend")
        return self.backend

    def start_system(self, content, timeout=30):
        """Database, the three peers and the backend, started and authenticated."""
        self.start_database(content)
        self.start_peers()
        self.start_backend()
        self.wait_log("[info] Application started!", timeout=timeout)
        for peer in self.peers.values():
            peer.wait_authenticated(timeout)
        return self

    def wait_log(self, text, timeout=20, **kwargs):
        kwargs.setdefault("ident", BACKEND_IDENT)
        return self.sb.wait_for_log(text, timeout=timeout, **kwargs)

    def log_texts(self):
        return [line.text for line in self.sb.syslog_lines(ident=BACKEND_IDENT)]

    def power_fail(self, timeout=20):
        """The controller's stop request; returns the backend's exit code."""
        controller = self.peer("controller")
        controller.send("SUPERVISION", "POWER_FAIL")
        controller.wait_for("SUPERVISION", "STOP_ACK", timeout=timeout)
        return self.backend.wait(timeout)

    def close(self):
        if self.backend is not None and self.backend.poll() is None:
            self.backend.stop(5)
        for peer in self.peers.values():
            peer.stop()
        self.peers = {}


def wait_frame(peer, predicate, after=0, timeout=20, what="a matching message"):
    """The first frame received by peer (from its index `after` on, see mark())
    that satisfies predicate; a predicate that raises on a frame does not match."""
    deadline = time.monotonic() + timeout
    while True:
        for frame in peer.received()[after:]:
            try:
                if predicate(frame):
                    return frame
            except (KeyError, TypeError, AttributeError, IndexError, ValueError):
                continue
        if time.monotonic() > deadline:
            raise AssertionError("%s: no %s within %.0f s; last received: %s"
                                 % (peer.name, what, timeout, [f.text[:300] for f in peer.received()[after:][-8:]]))
        time.sleep(0.02)


def mark(peer):
    """Index of the next frame peer receives (for wait_frame and messages_since)."""
    return len(peer.received())


def index_of(lines, fragment, start=0):
    for position in range(start, len(lines)):
        if fragment in lines[position]:
            return position
    raise AssertionError("%r not in log after line %d:\n%s" % (fragment, start, "\n".join(lines)))
