#!/usr/bin/python3
"""A slow meter, a faulty meter and a stop on a busy line: what the backend publishes,
answers and how long it takes, on the simulated RS-485 line in the sandbox.

    /usr/bin/python3 benchmarks/line_faults/line_faults.py --build build/test [--setup NAME]...
        [--fault-seconds 15] [--stream-seconds 20] [--workdir DIR]

Each setup runs in a sandbox of its own (sandbox/): the MongoDB stand-in, peers for the
controller, the middle end and the historian, the real `backend` of the build with its
plug-ins, and the simulated line (sandbox/modbus) with slaves 5 and 6. Both are one
catalogue product of the configurable Modbus product with six measurements, registers 100
to 105 read one by one (slave S holds S * 1000 + register), and one setting at register
200 (settings20: 20 others); virtual products 1 (slave 5) and 2 (slave 6). The line runs at
19200 baud with a 0.5 s time-out and no retry unless said otherwise. Setups:

- late, late-retries: slave 5 keeps answering every request correctly but late: its
  answers come 20 ms after the time-out for FAULT seconds, then 200 ms after it for FAULT
  seconds, whatever was sent meanwhile. Counted over the fault: the items of slave 5
  published with status 1, those carrying another register's value, and those with
  status 3. Then the fault ends and both slaves' registers take new values: the time
  until each slave's six measurements were published with their new values. late-retries
  runs the same with 2 retries.
- echo: writes whose echo does not repeat the request: a direct write of "513" to register
  210 echoed with the value 999, the same echoed as register 211, a two-register write
  echoed with start 300, a setting write of 1234 echoed as 4444, and a device command whose
  write step is echoed with the value 999. Printed: each answer (or, for the setting,
  whether a "SETTINGS_UPDATE" with 1234 came within 5 s).
- drip: slave 5 announces 250 data bytes in each read answer and sends them one byte every
  0.45 s. Over FAULT seconds: the longest time slave 5's exchange held the line (from one of
  its requests to the next request on the line), the longest gap between two requests to
  slave 6 and their number. Then "POWER_FAIL": the time to "STOP_ACK" and to the backend's
  exit (given up after 90 s).
- stop30, stop1000: catalogue "timeout" 30 (no retry), then 1000 with 2 retries, slave 5
  silent; "POWER_FAIL" 3 s after the first request to slave 5: the time to "STOP_ACK" and
  to the backend's exit (given up after 90 s).
- dead: slave 5 alone, with three measurements (registers 100, 102 and 104, one block
  each), falls silent: when each was published with status 3 (given up after 20 s), and the
  registers asked meanwhile.
- starve: slave 5 alone, six measurements (registers 100 to 105, one block each); register
  102 gets no answer while the others do. The others take new values as the fault begins:
  reads of each register over 12 s, and when each new value was published (given up after
  12 s). Then the slave falls silent altogether: when each measurement was published with
  status 3 (given up after 20 s).
- retries1, retries5, retries10: 2 retries at 0.5 s; slave 6 (one measurement) answers, N
  slaves (one measurement each) are silent, N = 1, 5 and 10: how long each silent slave's
  block held the line (from its first request to the next request to another slave), and
  the longest gap between two requests to slave 6, over 8 + 7 N s.
- direct126: slaves 5 and 6, "timeout" 2 with 2 retries: three "DIRECTACCESS" reads of 126
  registers of slave 5, 4 s apart: the time to each answer, the frames it put on the line,
  and the longest gap between two requests to slave 6 from the first access to 2 s after the
  last answer.
- writetime1: a device command whose one step is a "writeTime" of 1 register, then a good
  command ("poke") three times: each answer and the time it took (given up after 30 s).
- repeat: slave 5 answers 20 ms after each request (as a meter takes its time) and sends
  every answer again 10 ms after it: over FAULT seconds, the items of slave 5 published with
  status 1 and those carrying another register's value.
- oneshot, oneshot-retries, command: requests slave 5 never answers (a read of register
  150), for STREAM seconds: a "DIRECTACCESS" read every second (oneshot), with 2 retries
  one every 2 s (oneshot-retries), or the command "probe" sent again as soon as it is
  answered (command); slave 5's registers take new values every 5 s. Printed: slave 5's
  reads by register, how many direct reads were answered and the last one's time after
  the stream ended (or the commands answered), and how many of the new values were
  published.
- oneshot-dead: as oneshot, slave 5 silent altogether: when each of its services was
  published with status 3 (within the stream).
- settings20: 20 settings on registers slave 5 never answers: its first service read
  after "START_ACK", and the longest gap between two of its service reads from then to
  30 s after it. settings20-due (run only when named: 11 minutes) looks from 590 to 650 s
  after "START_ACK", when the settings fall due again.
- broadcast: a J9+ (it subscribes to the time broadcast) on slave 7 is deleted and added
  again 20 times, 1.5 s apart (each time a broadcast), while slave 6 answers every request
  0.52 to 1.2 s late (0.5 s time-out): the broadcasts inside slave 6's quiet time (the
  time-out and the time of 256 characters after a request that got no answer in time),
  those sent while its late answer was still to come, and those whose 10 bytes would meet
  that answer at 9,600 baud.

Times are on the host's monotonic clock, which the sandbox and the simulator's record
share. It is a program, not a test: CTest does not run it.
"""

import argparse
import contextlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))

from sandbox.harness import Sandbox, unavailable_reason  # noqa: E402
from sandbox.harness.waiting import WaitTimeout, wait_until  # noqa: E402

SLAVES = {5: 1, 6: 2}  # slave -> virtual product
REGISTERS = range(100, 106)
SETTING_REGISTER = 200
COMMAND_REGISTER = 210
# A register slave 5 is made to ignore (a read of it is never answered).
SILENT_REGISTER = 150
GIVE_UP = 90.0


def register_value(slave, register, generation=0):
    return slave * 1000 + register + 100 * generation


def service_of(register):
    return register - REGISTERS[0] + 1


def content(timeout=0.5, retries=0, slaves=None, registers=REGISTERS, settings=(SETTING_REGISTER,)):
    """The catalogue product on `registers` (and one setting per register of `settings`) and
    one virtual product per slave (slave -> product id, by default SLAVES)."""
    slaves = slaves or SLAVES
    services = [{"serviceId": service_of(r), "resolution": 1, "unitId": 1, "address": r, "wordCount": 1,
                 "formatId": 2, "priority": 2} for r in registers]
    setting_ids = range(1, len(settings) + 1)
    catalogue = {
        "_id": 1, "name": "SIX_METER", "type": "CUSTOM_SERIALBUS", "idCardVersion": "1.0",
        "fieldbus": {"supportedFieldbus": ["SERIALBUS"], "SERIALBUS": {
            "groups": [],
            "commands": {"poke": {"steps": [{"operation": "write", "registerAddress": str(COMMAND_REGISTER),
                                             "regDataLength": "1", "regValue": "513"}]},
                         "clock1": {"steps": [{"operation": "writeTime", "registerAddress": str(COMMAND_REGISTER),
                                               "regDataLength": "1", "regValue": ""}]},
                         "probe": {"steps": [{"operation": "read", "registerAddress": str(SILENT_REGISTER),
                                              "regDataLength": "1", "regValue": ""}]}},
            "channels": [{"channelId": 1, "services": services,
                          "settings": [{"settingId": i, "address": r, "wordCount": 1, "formatId": 2}
                                       for i, r in zip(setting_ids, settings)]}]}}}
    products = [{"_id": product, "type": "SIX_METER", "activeComm": "SERIALBUS", "commStatus": 0,
                 "commSettings": {"SERIALBUS": {"address": slave}},
                 "services": [{"channelId": 1, "serviceId": service_of(r)} for r in registers],
                 "settings": [{"channelId": 1, "settingId": i, "value": 0} for i in setting_ids]}
                for slave, product in slaves.items()]
    fieldbus = {"_id": 1, "name": "SERIALBUS",
                "settings": {"serialPort": "/dev/ttymxc1", "baudRate": 19200, "dataLength": 8, "stopBits": 1,
                             "parity": "E", "timeout": timeout, "nbRetry": retries, "debug": False}}
    return {"database": "MiddleEndDb", "collections": {
        "Configuration": [{"_id": 0, "logging": {"level": "warning", "modules": ["all"]}}],
        "FieldbusCatalog": [fieldbus], "ProductsCatalog": [catalogue], "VirtualProducts": products,
        "EventsConfiguration": []}}


def line(addresses=None, faults=None):
    """The line's slaves; faults: slave -> fixture keys (e.g. "silentRegisters")."""
    slaves = []
    for slave in addresses or SLAVES:
        holding = {str(r): register_value(slave, r) for r in REGISTERS}
        holding.update({str(SETTING_REGISTER): 0, str(COMMAND_REGISTER): 0, "211": 0})
        slaves.append(dict({"address": slave, "holding": holding}, **(faults or {}).get(slave, {})))
    return {"slaves": slaves}


def items(historian, after=0, until=None):
    """(received, product, service, status, value) of every "DATA_UPDATE" item of the frames
    received from index after (up to index until)."""
    found = []
    for frame in historian.received()[after:until]:
        if not frame.matches("VIRTUALPRODUCT", "DATA_UPDATE"):
            continue
        for product in frame.parameters.get("products", []):
            for item in product.get("data", []):
                found.append((frame.monotonic, product.get("productId"), item.get("serviceId"), item.get("status"),
                              item.get("value")))
    return found


class Run:
    """One sandbox with the line, the stand-ins, the peers and the backend."""

    def __init__(self, options, name, timeout=0.5, retries=0, slaves=None, registers=REGISTERS,
                 settings=(SETTING_REGISTER,), faults=None, extend=None):
        """faults: as line() takes them; extend(content, line) adds to the database and the line."""
        import rig as rigmodule

        self.rigmodule = rigmodule
        self.slaves = slaves or SLAVES
        self.registers = registers
        self.workdir = os.path.join(options.workdir, name)
        os.makedirs(self.workdir, exist_ok=True)
        self.sb = Sandbox(workdir=os.path.join(self.workdir, "sandbox"), build_dir=options.build,
                          extensions=rigmodule.extensions()).start()
        self.rig = rigmodule.BackendRig(self.sb, self.sb.workdir)
        database, fixture = content(timeout, retries, self.slaves, registers, settings), line(self.slaves, faults)
        if extend:
            extend(database, fixture)
        self.line = rigmodule.ModbusLine(self.rig, fixture)
        self.rig.start_system(database)
        self.historian = self.rig.peer("historian")
        self.middle_end = self.rig.peer("middleend")

    def all_valid(self, generation=0, after=0, slaves=None):
        wanted = {(product, service_of(r), register_value(slave, r, generation))
                  for slave, product in (slaves or self.slaves).items() for r in self.registers}
        return wanted <= {(i[1], i[2], i[4]) for i in items(self.historian, after) if i[3] == 1}

    def first_published(self, after, predicate, since, give_up):
        """Seconds from `since` to the first "DATA_UPDATE" item (from historian index `after`)
        that satisfies predicate(product, service, status, value), by (product, service);
        waits until every (product, service) of this run has one or `give_up` s passed."""
        wanted = {(product, service_of(r)) for product in self.slaves.values() for r in self.registers}
        found = {}
        while time.monotonic() - since < give_up and len(found) < len(wanted):
            for received, product, service, status, value in items(self.historian, after):
                if (product, service) in wanted and (product, service) not in found and \
                        predicate(product, service, status, value):
                    found[(product, service)] = received - since
            time.sleep(0.05)
        return found

    def ask(self, family, kind, parameters, answered, what):
        """Sends a message as the middle end; (its answer, seconds to it), (None, None) when
        none came within 30 s. answered(frame) tells the answer."""
        before = len(self.middle_end.received())
        sent = time.monotonic()
        self.middle_end.send(family, kind, parameters)
        try:
            reply = wait_until(lambda: next((f for f in self.middle_end.received()[before:] if answered(f)), None),
                               30, what)
            return reply, reply.monotonic - sent
        except WaitTimeout:
            return None, None

    def command(self, command_id, number):
        """A "COMMAND_PRODUCT" for slave 5's product: (its answer, seconds to it)."""
        return self.ask("VIRTUALPRODUCT", "COMMAND_PRODUCT",
                        {"productId": SLAVES[5], "id": number, "commandId": command_id},
                        lambda f: f.type == "COMMAND_PRODUCT", "the command's answer")

    def direct(self, kind, parameters):
        """A "DIRECTACCESS" request: (its answer, seconds to it)."""
        return self.ask("DIRECTACCESS", kind, dict(parameters, fieldbusName="SERIALBUS"),
                        lambda f: f.matches("DIRECTACCESS"), "the direct access answer")

    def power_fail(self):
        """Sends "POWER_FAIL"; (seconds to "STOP_ACK", seconds to the exit), None when not seen."""
        controller = self.rig.peer("controller")
        before = len(controller.received())
        sent = time.monotonic()
        controller.send("SUPERVISION", "POWER_FAIL")
        acked = ended = None
        while time.monotonic() - sent < GIVE_UP and ended is None:
            if acked is None and any(f.matches("SUPERVISION", "STOP_ACK") for f in controller.received()[before:]):
                acked = time.monotonic() - sent
            if self.rig.backend.poll() is not None:
                ended = time.monotonic() - sent
            time.sleep(0.05)
        if acked is None and any(f.matches("SUPERVISION", "STOP_ACK") for f in controller.received()[before:]):
            acked = float("nan")
        return acked, ended

    def close(self):
        try:
            self.rig.close()
        finally:
            self.sb.close()


def seconds(value):
    return "not within %.0f s" % GIVE_UP if value is None else "%.2f s" % value


def late(options, retries):
    run = Run(options, "late-retries" if retries else "late", retries=retries)
    try:
        wait_until(run.all_valid, 60, "every measurement valid")
        start = len(run.historian.received())
        run.line.command("late 5 1")
        for delay in (520, 700):
            run.line.command("delay 5 %d" % delay)
            time.sleep(options.fault_seconds)
        end = len(run.historian.received())
        run.line.command("delay 5 0")
        run.line.command("late 5 0")
        healed = time.monotonic()
        for slave in SLAVES:
            run.line.command("set %d %d %s" % (slave, REGISTERS[0], " ".join(
                str(register_value(slave, r, 1)) for r in REGISTERS)))
        back = {}
        while time.monotonic() - healed < GIVE_UP and len(back) < len(SLAVES):
            published = {(i[1], i[2], i[4]) for i in items(run.historian, end) if i[3] == 1}
            for slave, product in SLAVES.items():
                if slave not in back and all((product, service_of(r), register_value(slave, r, 1)) in published
                                             for r in REGISTERS):
                    back[slave] = time.monotonic() - healed
            time.sleep(0.05)
        fault = [i for i in items(run.historian, start, end) if i[1] == SLAVES[5]]
        valid = [i for i in fault if i[3] == 1]
        wrong = [i for i in valid if i[4] != register_value(5, REGISTERS[0] + i[2] - 1)]
        timeouts = [i for i in fault if i[3] == 3]
        print("%s (%d retries): during the fault, slave 5 items: %d published, %d with status 1 of which %d carry "
              "another register's value, %d with status 3" % ("late-retries" if retries else "late", retries,
                                                               len(fault), len(valid), len(wrong), len(timeouts)))
        for slave in SLAVES:
            print("  slave %d back with its new values %s after the fault" % (slave, seconds(back.get(slave))))
        assert run.rig.backend.poll() is None
    finally:
        run.close()


def echo(options):
    run = Run(options, "echo")
    try:
        wait_until(run.all_valid, 60, "every measurement valid")
        cases = [("value 999", "echoval 5 999", 210, 1, "513"),
                 ("register 211", "echoreg 5 211", 210, 1, "513"),
                 ("start 300", "echoreg 5 300", 210, 2, "1, 2")]
        for name, command, register, count, value in cases:
            run.line.command("echoreg 5 -1")
            run.line.command("echoval 5 -1")
            run.line.command(command)
            reply, _seconds = run.direct("DAWD_MODBUS_REQUEST", {
                "productAddress": 5, "registerAddress": register, "regDataLength": count, "regValue": value})
            if reply is not None:
                print("echo: direct write of %r to %d registers at %d echoed with %s: answered %s"
                      % (value, count, register, name, reply.parameters))
            else:
                print("echo: direct write echoed with %s: no answer" % name)
        run.line.command("echoreg 5 -1")
        run.line.command("echoval 5 4444")
        before = len(run.middle_end.received())
        sent = time.monotonic()
        run.middle_end.send("VIRTUALPRODUCT", "SETTINGS_UPDATE",
                            {"productId": SLAVES[5], "channelId": 1, "settingId": 1, "value": "1234"})
        confirmed = None
        while time.monotonic() - sent < 5 and confirmed is None:
            for frame in run.middle_end.received()[before:]:
                if run.rigmodule.setting_value(frame, SLAVES[5], 1, 1) == 1234.0:
                    confirmed = frame.monotonic - sent
            time.sleep(0.05)
        print("echo: setting write of 1234 echoed as 4444: %s" % (
            "published as confirmed %.2f s later" % confirmed if confirmed is not None
            else "not published as confirmed within 5 s"))
        run.line.command("echoval 5 999")
        reply, _seconds = run.command("poke", 7)
        print("echo: command whose write step is echoed with value 999: answered %s"
              % (reply.parameters if reply is not None else "nothing"))
        assert run.rig.backend.poll() is None
    finally:
        run.close()


def drip(options):
    run = Run(options, "drip")
    try:
        wait_until(run.all_valid, 60, "every measurement valid")
        run.line.command("announce 5 250")
        run.line.command("drip 5 450")
        start = time.monotonic()
        time.sleep(options.fault_seconds)
        end = time.monotonic()
        frames = [f for f in run.line.frames() if f.arrival <= end and f.request[1] in (3, 6, 16)]
        # The exchange in progress when the drip began counts too.
        earlier = [f for f in frames if f.arrival < start][-1:]
        requests = earlier + [f for f in frames if f.arrival >= start]
        # From a request to slave 5 to the next request on the line (or the window's end).
        held = [(b.arrival if b is not None else end) - a.arrival
                for a, b in zip(requests, requests[1:] + [None]) if a.slave == 5]
        to_six = [f.arrival for f in requests if f.slave == 6 and f.arrival >= start]
        gaps = [b - a for a, b in zip([start] + to_six, to_six + [end])]
        print("drip: over %.0f s, slave 5 got %d requests, its longest exchange held the line %.2f s%s; slave 6 got "
              "%d requests, the longest gap between two %.2f s"
              % (options.fault_seconds, len([f for f in requests if f.slave == 5 and f.arrival >= start]),
                 max(held, default=float("nan")),
                 " (to the window's end)" if requests and requests[-1].slave == 5 else "", len(to_six), max(gaps)))
        acked, ended = run.power_fail()
        print("drip: POWER_FAIL during the drip: STOP_ACK %s, exit %s" % (seconds(acked), seconds(ended)))
    finally:
        run.close()


def stop(options, timeout, retries):
    run = Run(options, "stop%d" % timeout, timeout=timeout, retries=retries)
    try:
        run.line.command("silent 5 1")
        first = run.line.wait_frames(lambda f: f.slave == 5 and f.request[1] == 3, timeout=60,
                                     what="a request to slave 5")[0]
        time.sleep(max(0.0, first.arrival + 3.0 - time.monotonic()))
        acked, ended = run.power_fail()
        print("stop%d: catalogue timeout %g, %d retries, silent slave: STOP_ACK %s, exit %s" % (
            timeout, timeout, retries, seconds(acked), seconds(ended)))
    finally:
        run.close()


@contextlib.contextmanager
def running(options, name, ready=None, **settings):
    """A Run (settings as Run takes them) once ready(run) holds (by default: every
    measurement valid); closed at the end."""
    run = Run(options, name, **settings)
    try:
        wait_until(lambda: (ready or Run.all_valid)(run), 120, "the run to be ready")
        yield run
    finally:
        run.close()


def publication(found, keys, give_up):
    """Each key's time in `found` ("not within N s" when missing)."""
    return ", ".join("%s: %s" % (key[1], "%.2f s" % found[key] if key in found else "not within %.0f s" % give_up)
                     for key in keys)


def reads_by_register(frames, slave, since, until):
    """Reads of `slave` by first register, between the monotonic times since and until."""
    counts = {}
    for frame in frames:
        span = frame.read_range()
        if frame.slave == slave and span is not None and since <= frame.arrival < until:
            counts[span[0]] = counts.get(span[0], 0) + 1
    return counts


def dead(options):
    registers = (100, 102, 104)
    with running(options, "dead", slaves={5: 1}, registers=registers) as run:
        after = len(run.historian.received())
        since = time.monotonic()
        run.line.command("silent 5 1")
        found = run.first_published(after, lambda p, s, status, v: status == 3, since, 20.0)
        time.sleep(max(0.0, since + 20.0 - time.monotonic()))
        keys = [(1, service_of(r)) for r in registers]
        asked = reads_by_register(run.line.frames(), 5, since, since + 20.0)
        print("dead: slave 5 silent, 3 blocks: status 3 published for service %s; registers asked in 20 s: %s"
              % (publication(found, keys, 20.0), ", ".join("%d: %d" % (r, asked.get(r, 0)) for r in registers)))


def starve(options):
    with running(options, "starve", slaves={5: 1}) as run:
        after = len(run.historian.received())
        run.line.command("silentreg 5 102 1")
        since = time.monotonic()
        run.line.command("set 5 %d %s" % (REGISTERS[0], " ".join(str(register_value(5, r, 1)) for r in REGISTERS)))
        found = run.first_published(after, lambda p, s, status, v: status == 1 and s != service_of(102)
                                    and v == register_value(5, REGISTERS[0] + s - 1, 1), since, 12.0)
        time.sleep(max(0.0, since + 12.0 - time.monotonic()))
        reads = reads_by_register(run.line.frames(), 5, since, since + 12.0)
        answering = [(1, service_of(r)) for r in REGISTERS if r != 102]
        print("starve: register 102 silent: reads in 12 s by register: %s; new values published for service %s"
              % (", ".join("%d: %d" % (r, reads.get(r, 0)) for r in REGISTERS),
                 publication(found, answering, 12.0)))
        after = len(run.historian.received())
        since = time.monotonic()
        run.line.command("silent 5 1")
        found = run.first_published(after, lambda p, s, status, v: status == 3, since, 20.0)
        print("starve: then slave 5 silent: status 3 published for service %s"
              % publication(found, [(1, service_of(r)) for r in REGISTERS], 20.0))


def retries(options, silent):
    quiet = list(range(10, 10 + silent))
    slaves = {6: 1}
    slaves.update({slave: 2 + i for i, slave in enumerate(quiet)})
    with running(options, "retries%d" % silent, ready=lambda run: run.all_valid(slaves={6: 1}), retries=2,
                 slaves=slaves, registers=(100,)) as run:
        for slave in quiet:
            run.line.command("silent %d 1" % slave)
        since = time.monotonic() + 3.0
        window = 8.0 + 7.0 * silent
        time.sleep(3.0 + window)
        frames = [f for f in run.line.frames() if f.read_range() is not None]
        # A silent slave's block: from its first request to the next request to another slave.
        held = []
        i = 0
        while i < len(frames):
            frame = frames[i]
            if frame.slave in quiet and since <= frame.arrival < since + window:
                j = i
                while j < len(frames) and frames[j].slave == frame.slave:
                    j += 1
                if j < len(frames):
                    held.append(frames[j].arrival - frame.arrival)
                i = j
            else:
                i += 1
        six = [since] + [f.arrival for f in frames if f.slave == 6 and since <= f.arrival < since + window] + \
            [since + window]
        gaps = [b - a for a, b in zip(six, six[1:])]
        print("retries%d: %d silent slave(s), 2 retries at 0.5 s: a silent slave's block held the line %.2f s "
              "(median of %d, longest %.2f s); slave 6's longest gap %.2f s over %.0f s"
              % (silent, silent, sorted(held)[len(held) // 2] if held else float("nan"), len(held),
                 max(held, default=0), max(gaps), window))


def direct126(options):
    with running(options, "direct126", timeout=2, retries=2) as run:
        since = time.monotonic()
        answers = []
        for _attempt in range(3):
            reply, seconds_to = run.direct("DARD_MODBUS_REQUEST",
                                           {"productAddress": 5, "registerAddress": 0, "regDataLength": 126})
            answers.append((seconds_to, reply.parameters if reply is not None else None))
            time.sleep(4.0)
        until = time.monotonic() - 2.0
        frames = run.line.frames(after=since)
        long_reads = [f for f in frames if f.read_range() is not None and f.read_range()[1] == 126]
        six = [since] + [f.arrival for f in frames if f.slave == 6 and f.arrival < until] + [until]
        print("direct126: 126-register reads of slave 5 (timeout 2 s, 2 retries): answered after %s; frames of 126 "
              "registers on the line: %d; slave 6's longest gap %.2f s"
              % (", ".join(seconds(a[0]) for a in answers), len(long_reads),
                 max(b - a for a, b in zip(six, six[1:]))))
        print("direct126: first answer %s" % (answers[0][1],))


def writetime1(options):
    with running(options, "writetime1") as run:
        for number, command in enumerate(("clock1", "poke", "poke", "poke")):
            reply, seconds_to = run.command(command, 7 + number)
            if reply is not None:
                print("writetime1: %s answered after %.2f s: success %s%s"
                      % (command, seconds_to, reply.parameters.get("success"),
                         " (%s)" % reply.parameters["message"] if "message" in reply.parameters else ""))
            else:
                print("writetime1: %s: no answer within 30 s" % command)
        assert run.rig.backend.poll() is None


def repeat(options):
    with running(options, "repeat") as run:
        run.line.command("delay 5 20")
        time.sleep(2.0)
        start = len(run.historian.received())
        run.line.command("repeat 5 10")
        time.sleep(options.fault_seconds)
        end = len(run.historian.received())
        run.line.command("repeat 5 0")
        fault = [i for i in items(run.historian, start, end) if i[1] == SLAVES[5]]
        valid = [i for i in fault if i[3] == 1]
        wrong = [i for i in valid if i[4] != register_value(5, REGISTERS[0] + i[2] - 1)]
        print("repeat: slave 5 answers after 20 ms and sends every answer again 10 ms later: over %.0f s, %d items with status 1, %d of them "
              "carry another register's value (%d with status 3)"
              % (options.fault_seconds, len(valid), len(wrong), len([i for i in fault if i[3] == 3])))


def direct_read(run):
    """Sends a "DIRECTACCESS" read of slave 5's silent register, without waiting."""
    run.middle_end.send("DIRECTACCESS", "DARD_MODBUS_REQUEST",
                        {"fieldbusName": "SERIALBUS", "productAddress": 5, "registerAddress": SILENT_REGISTER,
                         "regDataLength": 1})


def first_status(run, after, status, since):
    """Seconds from `since` to the first item of each of slave 5's services with that status."""
    found = {}
    for received, product, service, item_status, _value in items(run.historian, after):
        if product == SLAVES[5] and item_status == status and service not in found:
            found[service] = received - since
    return found


def reads_text(reads):
    return ", ".join("%d: %d" % (r, reads.get(r, 0)) for r in REGISTERS)


def failing(options, name, period=None, retries=0, dead=False):
    """Requests to slave 5 that it never answers, over the stream: a "DIRECTACCESS" read
    every `period` s, or (period None) the command "probe" sent again as soon as it is
    answered."""
    duration = options.stream_seconds
    with running(options, name, retries=retries, faults={5: {"silentRegisters": [SILENT_REGISTER]}}) as run:
        after = len(run.historian.received())
        asked_from = len(run.middle_end.received())
        start = time.monotonic()
        if dead:
            run.line.command("silent 5 1")
        sent = generation = 0
        while time.monotonic() < start + duration:
            now = time.monotonic()
            if not dead and now >= start + 5.0 * generation:
                # New values every 5 s: what reaches the historian of them.
                generation += 1
                run.line.command("set 5 %d %s" % (REGISTERS[0], " ".join(
                    str(register_value(5, r, generation)) for r in REGISTERS)))
            if period is None:
                run.command("probe", 100 + sent)
                sent += 1
            elif now >= start + period * sent:
                direct_read(run)
                sent += 1
            time.sleep(0.01)
        end = time.monotonic()
        what = ("the command \"probe\" (a read slave 5 never answers) sent again as soon as answered" if period is None
                else "a direct read slave 5 never answers every %g s" % period)
        print("%s: %s%s for %.0f s (time-out 0.5 s, %d retries):"
              % (name, what, ", slave 5 dead" if dead else "", duration, retries))
        reads = reads_by_register(run.line.frames(), 5, start, end)
        print("  slave 5's reads by register: %s" % reads_text(reads))
        if period is not None:
            def answers():
                return [f for f in run.middle_end.received()[asked_from:] if f.matches("DIRECTACCESS")]
            while len(answers()) < sent and time.monotonic() - end < GIVE_UP:
                time.sleep(0.05)
            got = answers()
            print("  direct reads answered: %d of %d, the last %s after the stream ended"
                  % (len(got), sent, seconds(got[-1].monotonic - end) if got else "none"))
        else:
            print("  commands answered: %d" % sent)
        if dead:
            found = first_status(run, after, 3, start)
            print("  status 3 published for service %s" % ", ".join(
                "%d: %s" % (service_of(r), "%.2f s" % found[service_of(r)] if service_of(r) in found
                            else "not within the stream") for r in REGISTERS))
        else:
            published = {(i[2], i[4]) for i in items(run.historian, after) if i[1] == SLAVES[5] and i[3] == 1}
            new = sum(1 for g in range(1, generation + 1) for r in REGISTERS
                      if (service_of(r), register_value(5, r, g)) in published)
            print("  new values of slave 5 published: %d of %d" % (new, 6 * generation))


def settings(options, due):
    """20 settings on registers slave 5 never answers: its service reads after START_ACK,
    and (due) when the settings fall due again, 600 s later."""
    registers = tuple(range(300, 320))
    name = "settings20-due" if due else "settings20"
    run = Run(options, name, settings=registers, faults={5: {"silentRegisters": list(registers)}})
    try:
        controller = run.rig.peer("controller")
        acked = wait_until(lambda: next((f.monotonic for f in controller.received()
                                         if f.matches("SUPERVISION", "START_ACK")), None), 30, "START_ACK")
        window = (acked + 590.0, acked + 650.0) if due else (acked, acked + 30.0)
        time.sleep(max(0.0, window[1] - time.monotonic()))
        reads = sorted(f.arrival for f in run.line.frames(after=acked)
                       if f.slave == 5 and f.read_range() is not None and f.read_range()[0] in REGISTERS)
        inside = [t for t in reads if window[0] <= t < window[1]]
        first = (inside[0] - acked) if inside else None
        gaps = [b - a for a, b in zip([window[0]] + inside, inside + [window[1]])]
        settings_read = [f.arrival - acked for f in run.line.frames(after=acked)
                         if f.slave == 5 and f.read_range() is not None and f.read_range()[0] in registers]
        if due:
            print("settings20-due: 20 settings slave 5 never answers, from %.0f to %.0f s after START_ACK: %d "
                  "service reads of slave 5, the longest gap %.2f s; setting reads %d"
                  % (window[0] - acked, window[1] - acked, len(inside), max(gaps),
                     len([t for t in settings_read if window[0] - acked <= t])))
        else:
            print("settings20: 20 settings slave 5 never answers: its first service read %s after START_ACK; "
                  "over 30 s, %d service reads, the longest gap %.2f s"
                  % (seconds(first), len(inside), max(gaps[1:]) if len(gaps) > 1 else float("nan")))
    finally:
        run.close()


def broadcast(options):
    """A J9+ (variant A: it subscribes to the time broadcast) on slave 7 deleted and added
    again 20 times (each time one broadcast), while slave 6 answers every request 0.52 to
    1.2 s late (its answers kept)."""
    import random
    import rig as rigmodule

    base = rigmodule.database(base="modbus-products.json")["collections"]
    j9 = next(dict(p, _id=3, commSettings={"SERIALBUS": {"address": 7}}) for p in base["VirtualProducts"]
              if p["type"] == "J9+")
    meter = next(c for c in base["ProductsCatalog"] if c["type"] == "J9+")

    def extend(database, fixture):
        database["collections"]["ProductsCatalog"].append(meter)
        database["collections"]["VirtualProducts"].append(j9)
        fixture["slaves"].append(dict(rigmodule.line_slaves("modbus-products.json")[5], address=7))

    timeout, character = 0.5, 11.0 / 19200
    quiet = timeout + 256 * character
    with running(options, "broadcast", extend=extend) as run:
        run.line.command("late 6 1")
        start = time.monotonic()
        for _round in range(20):
            run.line.command("delay 6 %d" % random.randint(520, 1200))
            run.middle_end.send("VIRTUALPRODUCT", "DELETE", {"id": 3})
            run.middle_end.send("VIRTUALPRODUCT", "ADD", {"id": 3})
            time.sleep(1.5)
        frames = run.line.frames(after=start)
        run.line.command("late 6 0")
        run.line.command("delay 6 0")
        broadcasts = [f for f in frames if f.request[:2] == b"\x00\x41"]
        inside = pending = overlap = 0
        for b in broadcasts:
            asked = [f for f in frames if f.slave == 6 and f.arrival < b.arrival]
            if not asked:
                continue
            r = asked[-1]
            late = r.answered is None or r.answered - r.arrival > timeout
            # The exchange fails a time-out after the request left; the quiet time follows.
            failed = r.arrival + len(r.request) * character + timeout
            if late and b.arrival < failed + quiet:
                inside += 1
            if r.answered is not None and r.arrival < b.arrival < r.answered:
                pending += 1
            # At 9,600 baud: the broadcast's 10 bytes against the late answer's.
            slow = 11.0 / 9600
            if r.answered is not None and r.answer is not None and \
                    b.arrival < r.answered + len(r.answer) * slow and r.answered < b.arrival + len(b.request) * slow:
                overlap += 1
        print("broadcast: slave 6 answers 0.52 to 1.2 s late (time-out 0.5 s): %d broadcasts, %d inside slave 6's "
              "quiet time, %d while its late answer was still to come, %d that would overlap it at 9,600 baud"
              % (len(broadcasts), inside, pending, overlap))


SETUPS = {
    "late": lambda o: late(o, 0),
    "late-retries": lambda o: late(o, 2),
    "echo": echo,
    "drip": drip,
    "stop30": lambda o: stop(o, 30, 0),
    "stop1000": lambda o: stop(o, 1000, 2),
    "dead": dead,
    "starve": starve,
    "retries1": lambda o: retries(o, 1),
    "retries5": lambda o: retries(o, 5),
    "retries10": lambda o: retries(o, 10),
    "direct126": direct126,
    "writetime1": writetime1,
    "repeat": repeat,
    "oneshot": lambda o: failing(o, "oneshot", period=1.0),
    "oneshot-dead": lambda o: failing(o, "oneshot-dead", period=1.0, dead=True),
    "oneshot-retries": lambda o: failing(o, "oneshot-retries", period=2.0, retries=2),
    "command": lambda o: failing(o, "command"),
    "settings20": lambda o: settings(o, False),
    "settings20-due": lambda o: settings(o, True),
    "broadcast": broadcast,
}

# Run only when named: over ten minutes each.
LONG_SETUPS = {"settings20-due"}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder (bin/backend, extensions/)")
    parser.add_argument("--setup", action="append", choices=sorted(SETUPS), help="(default: all)")
    parser.add_argument("--fault-seconds", type=float, default=15.0)
    parser.add_argument("--stream-seconds", type=float, default=20.0, help="of the failing requests (default 20)")
    parser.add_argument("--workdir", default=None)
    options = parser.parse_args(argv)
    options.build = os.path.abspath(options.build)
    options.workdir = os.path.abspath(options.workdir or os.path.join(options.build, "line-faults"))
    os.environ["TARVO_BUILD_DIR"] = options.build
    reason = unavailable_reason()
    if reason:
        print("no sandbox on this machine: %s" % reason)
        return 2
    for name in options.setup or [name for name in SETUPS if name not in LONG_SETUPS]:
        SETUPS[name](options)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
