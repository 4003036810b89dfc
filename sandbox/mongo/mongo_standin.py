#!/usr/bin/python3
"""MongoDB stand-in for the tests and the demo.

Serves the collections of one database (normally "MiddleEndDb") from a JSON
fixture file over the legacy wire protocol (OP_QUERY / OP_GET_MORE), which is all
the legacy C++ driver of the backend speaks. It reports an old server version so
that the driver never switches to the find command or OP_MSG.

Fixture file (see sandbox/fixtures/README.md): a JSON object

    {
      "description": "free text, ignored",
      "database": "MiddleEndDb",                 (optional, this is the default)
      "collections": {"FieldbusCatalog": [ {...}, ... ], ...},
      "failures": {"EventsConfiguration": "text"} (optional: queries on these
                                                   collections get an error reply)
    }

Documents are MongoDB Extended JSON: a plain integer is an int32 (an int64 when
it does not fit), a number with a fraction or exponent is a double, and
{"$numberLong": "5"}, {"$numberInt": "5"}, {"$numberDouble": "5"} force a type.

Usage:
    mongo_standin.py --fixture FILE [--host 127.0.0.1] [--port 27017] [--control]

Port 0 takes an ephemeral port. Once listening it prints one line
"LISTENING <host> <port>" on stdout. With --control it reads commands from
stdin, one per line, answers each with "OK" or "ERROR <text>", and exits when
stdin closes (so it never outlives the test that started it):

    stop                       close the listening socket and every connection
    start                      listen again on the same host and port
    hangup                     close every client connection, keep listening
    load FILE                  serve another fixture file
    fail COLLECTION [TEXT...]  answer queries on COLLECTION with an error
    heal [COLLECTION]          stop answering with errors (all when no name)
    requests                   print "REQUESTS <n>": queries served so far
    quit                       stop and exit
"""

import argparse
import copy
import os
import itertools
import signal
import socket
import sys
import threading
import traceback

from bson import json_util
from bson.int64 import Int64
import mockupdb
from mockupdb import MockupDB, OpReply

DEFAULT_DATABASE = "MiddleEndDb"
# MongoDB 2.6: the legacy driver then reads with OP_QUERY and the cursor protocol.
MAX_WIRE_VERSION = 2
SERVER_VERSION = "2.6.12"
DEFAULT_BATCH = 101


class FixtureError(Exception):
    pass


def load_fixture(path):
    """Reads a fixture file into (database name, {collection: [documents]}, failures)."""
    try:
        with open(path, "r", encoding="utf-8") as stream:
            content = json_util.loads(stream.read())
    except (OSError, ValueError) as error:
        raise FixtureError("cannot read fixture %s: %s" % (path, error))
    if not isinstance(content, dict):
        raise FixtureError("fixture %s: top level must be an object" % path)
    database = content.get("database", DEFAULT_DATABASE)
    collections = content.get("collections", {})
    failures = content.get("failures", {})
    if not isinstance(database, str) or not isinstance(collections, dict) or not isinstance(failures, dict):
        raise FixtureError("fixture %s: bad 'database', 'collections' or 'failures'" % path)
    for name, documents in collections.items():
        if not isinstance(documents, list) or not all(isinstance(d, dict) for d in documents):
            raise FixtureError("fixture %s: collection %s must be an array of objects" % (path, name))
    return database, collections, {str(k): str(v) for k, v in failures.items()}


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def values_equal(wanted, actual):
    """Equality as a MongoDB query sees it: numbers compare by value across int32,
    int64 and double, but a boolean never equals a number."""
    if _is_number(wanted) and _is_number(actual):
        return wanted == actual
    if isinstance(wanted, bool) or isinstance(actual, bool):
        return isinstance(wanted, bool) and isinstance(actual, bool) and wanted == actual
    if isinstance(wanted, dict) and isinstance(actual, dict):
        return list(wanted.keys()) == list(actual.keys()) and all(
            values_equal(wanted[k], actual[k]) for k in wanted)
    if isinstance(wanted, list) and isinstance(actual, list):
        return len(wanted) == len(actual) and all(values_equal(w, a) for w, a in zip(wanted, actual))
    if isinstance(actual, list):
        # {"field": x} also matches an array that holds x.
        return any(values_equal(wanted, element) for element in actual)
    return type(wanted) is type(actual) and wanted == actual


def lookup(document, dotted):
    value = document
    for part in dotted.split("."):
        if not isinstance(value, dict) or part not in value:
            return False, None
        value = value[part]
    return True, value


def matches(query, document):
    """Equality match on every field of the query (dotted paths allowed)."""
    for key, wanted in query.items():
        present, actual = lookup(document, key)
        if wanted is None:
            if present and actual is not None:
                return False
            continue
        if not present or not values_equal(wanted, actual):
            return False
    return True


def apply_orderby(documents, orderby):
    result = list(documents)
    # Stable sorts from the last key to the first give a multi-key order.
    for name, direction in reversed(list(orderby.items())):
        def key(document, name=name):
            present, value = lookup(document, name)
            if not present or value is None:
                return (0, 0, "")
            if _is_number(value):
                return (1, value, "")
            return (2, 0, str(value))
        result.sort(key=key, reverse=(direction is not None and _is_number(direction) and direction < 0))
    return result


class StandIn(object):
    """One database served over mockupdb; thread-safe."""

    def __init__(self, fixture, host="127.0.0.1", port=27017, verbose=False):
        self._lock = threading.Lock()
        self._host = host
        self._port = port
        self._verbose = verbose
        self._server = None
        self._cursors = {}
        self._cursor_ids = itertools.count(1)
        self._requests = 0
        self._database, self._collections, self._failures = load_fixture(fixture)

    # -- life cycle -------------------------------------------------------

    @property
    def port(self):
        return self._port

    @property
    def host(self):
        return self._host

    def start(self):
        if self._server is not None:
            return self._port
        server = MockupDB(port=self._port, request_timeout=int(1e6))
        # mockupdb binds "localhost"; serve the address we were asked for.
        server._address = (self._host, self._port)
        server.autoresponds(self._handle)
        self._port = server.run()
        self._server = server
        return self._port

    def stop(self):
        server, self._server = self._server, None
        if server is not None:
            server.stop()
        with self._lock:
            self._cursors.clear()

    def hangup(self):
        server = self._server
        if server is None:
            return
        for client in list(server._server_socks):
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # -- data -------------------------------------------------------------

    def load(self, fixture):
        database, collections, failures = load_fixture(fixture)
        with self._lock:
            self._database, self._collections, self._failures = database, collections, failures
            self._cursors.clear()

    def fail(self, collection, text):
        with self._lock:
            self._failures[collection] = text

    def heal(self, collection=None):
        with self._lock:
            if collection is None:
                self._failures.clear()
            else:
                self._failures.pop(collection, None)

    def requests(self):
        with self._lock:
            return self._requests

    # -- protocol ---------------------------------------------------------

    def _log(self, text):
        if self._verbose:
            sys.stderr.write("mongo-standin: %s\n" % text)
            sys.stderr.flush()

    def _handle(self, request):
        # Any exception escaping here would end the connection's thread in
        # mockupdb, and the client would wait for an answer forever.
        try:
            self._log(repr(request))
            if isinstance(request, mockupdb.Command):
                self._command(request)
            elif isinstance(request, mockupdb.OpQuery):
                self._query(request)
            elif isinstance(request, mockupdb.OpGetMore):
                self._get_more(request)
            elif isinstance(request, mockupdb.OpKillCursors):
                with self._lock:
                    for cursor_id in request.cursor_ids:
                        self._cursors.pop(cursor_id, None)
            elif isinstance(request, mockupdb.OpInsert):
                self._insert(request.namespace, request.docs)
            elif isinstance(request, (mockupdb.OpUpdate, mockupdb.OpDelete)):
                pass  # Fire-and-forget legacy writes: nothing in the system sends them.
            else:
                request.hangup()
        except Exception:
            traceback.print_exc()
            try:
                request.fail("stand-in error: %s" % sys.exc_info()[1])
            except Exception:
                pass
        return True

    def _split_namespace(self, namespace):
        database, _, collection = (namespace or "").partition(".")
        return database, collection

    def _command(self, request):
        name = next(iter(request.doc.keys()), "")
        lowered = name.lower()
        database = request.namespace
        if lowered in ("ismaster",):
            request.replies({"ismaster": True, "maxBsonObjectSize": 16 * 1024 * 1024,
                             "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 1000,
                             "localTime": None, "minWireVersion": 0,
                             "maxWireVersion": MAX_WIRE_VERSION, "ok": 1})
        elif lowered == "buildinfo":
            request.replies({"version": SERVER_VERSION,
                             "versionArray": [int(x) for x in SERVER_VERSION.split(".")] + [0],
                             "maxBsonObjectSize": 16 * 1024 * 1024, "ok": 1})
        elif lowered in ("ping", "whatsmyuri", "getnonce", "logout"):
            request.replies({"ok": 1, "nonce": "0000000000000000"} if lowered == "getnonce" else {"ok": 1})
        elif lowered in ("getlasterror", "getpreverror"):
            request.replies({"ok": 1, "err": None, "n": 0})
        elif lowered == "dropdatabase":
            with self._lock:
                if database == self._database:
                    self._collections = {}
            request.replies({"dropped": database, "ok": 1})
        elif lowered == "drop":
            with self._lock:
                found = database == self._database and request.doc[name] in self._collections
                if found:
                    del self._collections[request.doc[name]]
            if found:
                request.replies({"ns": "%s.%s" % (database, request.doc[name]), "nIndexesWas": 1, "ok": 1})
            else:
                request.replies({"ok": 0, "errmsg": "ns not found"})
        elif lowered == "insert":
            count = self._insert("%s.%s" % (database, request.doc[name]), request.doc.get("documents", []))
            request.replies({"ok": 1, "n": count})
        elif lowered == "count":
            documents = self._select(database, request.doc[name], request.doc.get("query") or {}, None)
            request.replies({"ok": 1, "n": len(documents)})
        else:
            request.replies({"ok": 0, "errmsg": "no such cmd: %s" % name, "code": 59})

    def _insert(self, namespace, documents):
        database, collection = self._split_namespace(namespace)
        with self._lock:
            if database != self._database:
                return 0
            self._collections.setdefault(collection, []).extend(copy.deepcopy(list(documents)))
        return len(documents)

    def _select(self, database, collection, query, orderby):
        with self._lock:
            if database != self._database:
                return []
            documents = [d for d in self._collections.get(collection, []) if matches(query, d)]
        if orderby:
            documents = apply_orderby(documents, orderby)
        return documents

    def _query(self, request):
        database, collection = self._split_namespace(request.namespace)
        spec = request.doc
        query, orderby = spec, None
        # A sorted or otherwise modified query comes wrapped.
        for wrapper in ("query", "$query"):
            if wrapper in spec and isinstance(spec[wrapper], dict):
                query = spec[wrapper]
                orderby = spec.get("orderby", spec.get("$orderby"))
                break
        with self._lock:
            self._requests += 1
            failure = self._failures.get(collection) if database == self._database else None
        if failure is not None:
            request.fail(failure)
            return
        documents = self._select(database, collection, query, orderby)
        documents = documents[max(request.num_to_skip or 0, 0):]
        self._reply_batch(request, documents, request.num_to_return or 0, 0)

    def _reply_batch(self, request, documents, num_to_return, starting_from):
        # numToReturn: 0 = server's choice, negative or 1 = one batch and close,
        # above 1 = batch size (the rest comes with OP_GET_MORE).
        if num_to_return < 0 or num_to_return == 1:
            batch, rest = documents[:abs(num_to_return)], []
        else:
            size = num_to_return if num_to_return > 1 else DEFAULT_BATCH
            batch, rest = documents[:size], documents[size:]
        cursor_id = 0
        if rest:
            with self._lock:
                cursor_id = next(self._cursor_ids)
                self._cursors[cursor_id] = (rest, starting_from + len(batch))
        request.replies(OpReply(batch, cursor_id=Int64(cursor_id), starting_from=starting_from))

    def _get_more(self, request):
        with self._lock:
            entry = self._cursors.pop(request.cursor_id, None)
        if entry is None:
            request.replies(OpReply([], flags=mockupdb.REPLY_FLAGS["CursorNotFound"], cursor_id=0))
            return
        documents, starting_from = entry
        self._reply_batch(request, documents, request.num_to_return or 0, starting_from)


def serve_control(stand_in, stream, out):
    """Reads control commands until 'quit' or end of input."""
    def answer(text):
        out.write(text + "\n")
        out.flush()

    for line in stream:
        words = line.split()
        if not words:
            continue
        command, arguments = words[0], words[1:]
        try:
            if command == "stop":
                stand_in.stop()
            elif command == "start":
                stand_in.start()
            elif command == "hangup":
                stand_in.hangup()
            elif command == "load" and len(arguments) == 1:
                stand_in.load(arguments[0])
            elif command == "fail" and arguments:
                stand_in.fail(arguments[0], " ".join(arguments[1:]) or "stand-in failure")
            elif command == "heal":
                stand_in.heal(arguments[0] if arguments else None)
            elif command == "requests":
                answer("REQUESTS %d" % stand_in.requests())
                continue
            elif command == "quit":
                answer("OK")
                return
            else:
                answer("ERROR unknown command: %s" % line.strip())
                continue
            answer("OK")
        except Exception as error:  # pylint: disable=broad-except
            answer("ERROR %s" % error)


def main(argv=None):
    parser = argparse.ArgumentParser(description="MongoDB stand-in serving a JSON fixture.")
    parser.add_argument("--fixture", required=True, help="fixture file (JSON)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=27017, help="port, 0 for an ephemeral one")
    parser.add_argument("--control", action="store_true",
                        help="read control commands from stdin; exit when it closes")
    parser.add_argument("--verbose", action="store_true", help="trace requests on stderr")
    args = parser.parse_args(argv)

    try:
        stand_in = StandIn(args.fixture, args.host, args.port, args.verbose)
        port = stand_in.start()
    except (FixtureError, OSError) as error:
        sys.stderr.write("mongo-standin: %s\n" % error)
        return 2

    sys.stdout.write("LISTENING %s %d\n" % (args.host, port))
    sys.stdout.flush()

    done = threading.Event()

    def on_signal(signum, frame):  # pylint: disable=unused-argument
        done.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if args.control:
        reader = threading.Thread(target=lambda: (serve_control(stand_in, sys.stdin, sys.stdout), done.set()))
        reader.daemon = True
        reader.start()
    while not done.wait(0.5):
        pass
    # mockupdb's own stop waits up to a second for its accept loop; the clients only
    # need their connections closed, which the exit does.
    stand_in.hangup()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
