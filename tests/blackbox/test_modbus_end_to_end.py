"""Measurements from a simulated meter's registers to the historian: the real backend,
the Modbus driver and the Modbus product plug-ins on the board stand-in's RS-485 line.

Database fixture sandbox/fixtures/modbus-products.json (every Modbus product plug-in in
the catalogue with one register map) and line sandbox/modbus/fixtures/modbus-products.json:
J9+ (a model with register groups and the time synchronisation) on slave 5, the
configurable product MY_METER on slave 7, VR900 on the silent slave 9, BTYYY on slave 11,
which answers with an exception. Most checks share one started system; those that change
the configuration or the line run their own.
"""

import copy
import time

import pytest

from rig import (MODBUS_PORT, ModbusLine, database, line_fixture, line_slaves, mark, setting_value, shared_system,
                 wait_frame)

BASE = "modbus-products.json"
J9, MY_METER, VR900, BTYYY = 1, 2, 3, 4  # virtual product ids
READ_HOLDING = 3
# The register group of the catalogue: services 1-4 of channel 1 at registers 100-107.
GROUP = (100, 8)
# Services of the register map: (register, registers, decoding, resolution).
GROUPED_SERVICES = {1: (100, 1, "u", 0.1), 2: (101, 1, "u", 0.01), 3: (102, 2, "s", 1), 4: (104, 2, "u", 0.001)}


def published(value):
    """A number as the backend writes it ("%.16g") and the historian reads it back."""
    return float("%.16g" % value)


# What the historian must receive for the fixed registers of the line fixture.
DECODED = [
    # product, channel, service, status, value
    (J9, 1, 5, 1, published(5000 * 0.01)),       # U16 5000, resolution 0.01
    (J9, 1, 6, 1, 1.0),                          # float 0x3F800000, its two registers swapped
    (J9, 1, 7, 1, "J9-001"),                     # text of 4 registers, zeros dropped
    (J9, 1, 8, 1, "2.10.5"),                     # version bytes 2 10 5
    (J9, 1, 9, 2, "nan"),                        # 0x12FF masked with 255 is its "not available" 255
    (MY_METER, 1, 1, 1, published(2298 * 0.1)),  # the first two services of group 1: read on their own
    (MY_METER, 1, 2, 1, published(800 * 0.01)),
    (MY_METER, 1, 5, 1, published(4998 * 0.01)),
    (MY_METER, 1, 9, 1, 66.0),                   # 66 masked with 255 is a value
    (VR900, 1, 5, 3, "nan"),                     # silent slave: time-out
    (BTYYY, 1, 5, 4, "nan"),                     # exception answer: error
]


# ---- what the historian received ------------------------------------------------


def data_items(frames, product_id, channel, service):
    """Every "DATA_UPDATE" item of one measurement, in the order received."""
    found = []
    for frame in frames:
        if not frame.matches("VIRTUALPRODUCT", "DATA_UPDATE"):
            continue
        for product in frame.parameters.get("products", []):
            if product.get("productId") != product_id:
                continue
            for item in product.get("data", []):
                if item.get("channelId") == channel and item.get("serviceId") == service:
                    found.append(item)
    return found


def has_item(product_id, channel, service, status, value=None):
    """Predicate on a received frame: a "DATA_UPDATE" item with that status (and value)."""
    def matches(frame):
        return any(item["status"] == status and (value is None or item["value"] == value)
                   for item in data_items([frame], product_id, channel, service))
    return matches


# ---- frames on the line ----------------------------------------------------------


def reads_of(slave, first, count=None):
    """Predicate on a recorded frame: a holding-register read of that slave and range."""
    def matches(frame):
        span = frame.read_range()
        return (frame.slave == slave and frame.function == READ_HOLDING and span is not None
                and span[0] == first and (count is None or span[1] == count))
    return matches


def overlaps(span, first, count):
    return span is not None and span[0] < first + count and first < span[0] + span[1]


def decode(registers, first, count, kind):
    raw = 0
    for offset in range(count):
        raw = raw << 16 | registers[first + offset]
    if kind == "s" and raw >= 1 << (16 * count - 1):
        raw -= 1 << (16 * count)
    return raw


# ---- one system for the checks that only watch ----------------------------------


@pytest.fixture(scope="module")
def line_system(tmp_path_factory):
    """The fixture's database and line, the three peers and the backend, started once."""
    yield from shared_system(tmp_path_factory.mktemp("modbus-end-to-end"), BASE, database(base=BASE))


def test_every_modbus_plugin_kind_serves_its_catalogue_product(system):
    rig, _line = system
    catalogue = database(base=BASE)["collections"]["ProductsCatalog"]
    assert len({record["type"] for record in catalogue}) == 18  # 17 models and the configurable product
    for record in catalogue:
        rig.wait_log("New virtual product registered to factory: " + record["name"])
    for product_id, product_type in ((J9, "J9+"), (MY_METER, "MY_METER"), (VR900, "VR900"), (BTYYY, "BTYYY")):
        rig.wait_log("virtual product created: " + product_type)
    assert not [text for text in rig.log_texts() if text.startswith(("[error]", "[fatal]"))]


@pytest.mark.parametrize("product_id, channel, service, status, value", DECODED,
                         ids=["%d-%d-%d" % case[:3] for case in DECODED])
def test_the_historian_receives_the_decoded_value(system, product_id, channel, service, status, value):
    rig, _line = system
    historian = rig.peer("historian")
    wait_frame(historian, has_item(product_id, channel, service, status, value),
               what="DATA_UPDATE of (%d, %d, %d) with status %d and value %r" % (product_id, channel, service,
                                                                                 status, value))
    # Nothing else is ever published for it but the state before the first answer.
    for item in data_items(historian.received(), product_id, channel, service):
        assert (item["status"], item["value"]) in ((status, value), (0, "nan"), (0, "")), item
        assert isinstance(item["timestamp"], int) and abs(item["timestamp"] - time.time()) < 600, item


def test_monitored_settings_reach_the_middle_end(system):
    rig, _line = system
    middle_end = rig.peer("middleend")
    for product_id, setting, value in ((J9, 1, 40.0),                      # U16 40, resolution 1
                                       (MY_METER, 2, 3.141592741012573)):  # float 0x40490FDB
        frame = wait_frame(middle_end, lambda f: setting_value(f, product_id, 1, setting) is not None,
                           what="SETTINGS_UPDATE of (%d, 1, %d)" % (product_id, setting))
        assert setting_value(frame, product_id, 1, setting) == value


def test_four_services_of_a_group_are_one_block_read(system):
    rig, line = system
    historian = rig.peer("historian")
    # A few passes of the bus, and values published from them.
    line.wait_frames(reads_of(5, *GROUP), count=3, what="block reads of slave 5", timeout=30)
    for service in GROUPED_SERVICES:
        wait_frame(historian, has_item(J9, 1, service, 1), what="DATA_UPDATE of grouped service %d" % service)
    frames = line.frames()

    # Slave 5's group is read only whole: one read of 8 registers at 100, never a
    # read of its registers on their own.
    touching = [f for f in frames if f.slave == 5 and overlaps(f.read_range(), *GROUP)]
    assert touching and all(f.read_range() == GROUP for f in touching), touching
    # MY_METER requests only two services of the group: each is read on its own.
    for register in (100, 101):
        assert any(reads_of(7, register, 1)(f) for f in frames), register
    assert not [f for f in frames if f.slave == 7 and f.read_range() == GROUP]

    # Each published value of a grouped service is its part of one of the block
    # reads' answers, decoded and scaled.
    answers = [f.registers() for f in frames if reads_of(5, *GROUP)(f) and f.registers()]
    assert answers
    for service, (first, count, kind, resolution) in GROUPED_SERVICES.items():
        possible = {published(decode(registers, first, count, kind) * resolution) for registers in answers}
        values = [item["value"] for item in data_items(historian.received(), J9, 1, service) if item["status"] == 1]
        assert values and set(values) <= possible, (service, values, sorted(possible))


def test_a_variant_a_model_broadcasts_the_time(system):
    _rig, line = system
    broadcast = line.wait_frames(lambda f: f.request[:2] == b"\x00\x41", what="time broadcast")[0]
    assert broadcast.answer is None
    # Magic 0x7A5C, then the local time in seconds since 2000, then the checksum.
    assert len(broadcast.request) == 10 and broadcast.request[2:4] == b"\x7a\x5c", broadcast
    sent = int.from_bytes(broadcast.request[4:8], "big")
    local_now = time.time() + time.localtime().tm_gmtoff - 946684800
    assert abs(sent - local_now) < 600, (sent, local_now)
    # One subscription (J9+ is the only variant-A product on the line): one broadcast
    # every ten minutes.
    assert len([f for f in line.frames() if f.request[:2] == b"\x00\x41"]) == 1


# ---- checks with a system of their own ---------------------------------------------


def test_a_measurement_is_published_as_not_yet_valid_until_its_first_answer(rig):
    # Slave 7 holds its answer 2.5 s (the line's time-out is 5 s), longer than the
    # change watcher's 1 s period: the tick after the product is made publishes its
    # state before any answer.
    slaves = line_slaves(BASE)
    slaves[7]["delayMs"] = 2500
    line = ModbusLine(rig, line_fixture(slaves))
    content = database(base=BASE)
    collections = content["collections"]
    collections["FieldbusCatalog"][0]["settings"]["timeout"] = 5.0
    meter = next(p for p in collections["VirtualProducts"] if p["_id"] == MY_METER)
    collections["VirtualProducts"] = [dict(meter, services=[{"channelId": 1, "serviceId": 5}], settings=[])]
    rig.start_system(content)
    historian = rig.peer("historian")

    wait_frame(historian, has_item(MY_METER, 1, 5, 1, published(4998 * 0.01)), timeout=30,
               what="DATA_UPDATE of the decoded value")
    items = data_items(historian.received(), MY_METER, 1, 5)
    first_answer = line.wait_frames(reads_of(7, 110, 1))[0].answered
    assert (items[0]["status"], items[0]["value"]) == (0, "nan"), \
        "first item %s (the first answer was written %.3f s after the first publication)" % (
            items[0], first_answer - historian.received("VIRTUALPRODUCT", "DATA_UPDATE")[0].monotonic)
    assert [(i["status"], i["value"]) for i in items[1:]] == [(1, published(4998 * 0.01))] * (len(items) - 1)
    assert rig.power_fail() == 0


def test_an_address_change_moves_every_request_to_the_new_slave(rig):
    # Slave 6: the same meter as slave 5 with other values.
    slaves = line_slaves(BASE)
    slaves[6] = copy.deepcopy(slaves[5])
    slaves[6].pop("dynamic")
    slaves[6]["holding"].update({"100": [2400, 1000, 0, 10, 0, 20, 0, 0], "110": 4000})
    line = ModbusLine(rig, line_fixture(slaves))
    content = database(base=BASE)
    content["collections"]["VirtualProducts"] = [
        p for p in content["collections"]["VirtualProducts"] if p["_id"] == J9]
    rig.start_system(content)
    historian, middle_end = rig.peer("historian"), rig.peer("middleend")
    wait_frame(historian, has_item(J9, 1, 5, 1, 50.0), what="DATA_UPDATE from slave 5")

    moved = copy.deepcopy(content)
    moved["collections"]["VirtualProducts"][0]["commSettings"]["SERIALBUS"]["address"] = 6
    rig.load_database(moved)
    before = mark(historian)
    middle_end.send("VIRTUALPRODUCT", "UPDATE", {"id": J9})

    # Values come from slave 6 now, the grouped ones from its block read.
    wait_frame(historian, has_item(J9, 1, 5, 1, 40.0), after=before, what="DATA_UPDATE from slave 6")
    wait_frame(historian, has_item(J9, 1, 1, 1, 240.0), after=before, what="grouped value from slave 6")
    wait_frame(middle_end, lambda f: setting_value(f, J9, 1, 1) is not None, what="setting")

    # Every request of the product (block read, single services, setting) was sent
    # again to slave 6; from the last of those first reads on, slave 5 hears nothing.
    requests = [GROUP, (110, 1), (112, 2), (120, 4), (130, 2), (140, 1), (200, 1)]
    moved_at = max(line.wait_frames(reads_of(6, *span), what="read of %s on slave 6" % (span,))[0].arrival
                   for span in requests)
    # Two more passes over the cyclic requests on slave 6.
    line.wait_frames(reads_of(6, *GROUP), count=2, after=moved_at, what="block reads on slave 6")
    line.wait_frames(reads_of(6, 110, 1), count=2, after=moved_at, what="reads of 110 on slave 6")
    frames = line.frames(after=moved_at)
    assert not [f for f in frames if f.slave == 5], frames
    # The group is still read whole on the new slave.
    assert all(f.read_range() == GROUP for f in line.frames() if f.slave == 6 and overlaps(f.read_range(), *GROUP))
    assert rig.power_fail() == 0


def test_frames_that_answer_no_request_never_reach_the_historian_as_values(rig):
    # Slave 5 (J9+) sends every answer twice and answers the time broadcast; slave 7
    # (MY_METER) sends every answer twice. A read that took an earlier request's
    # answer for its own would publish another register's value as valid.
    slaves = line_slaves(BASE)
    slaves[5].update(answerTwice=True, answerBroadcast=True)
    slaves[7].update(answerTwice=True)
    line = ModbusLine(rig, line_fixture(slaves))
    rig.start_system(database(base=BASE))
    historian = rig.peer("historian")

    line.wait_frames(lambda f: f.request[:2] == b"\x00\x41" and f.answer, what="answered time broadcast")
    line.wait_frames(reads_of(5, *GROUP), count=5, timeout=30, what="block reads of slave 5")
    checked = [case for case in DECODED if case[0] in (J9, MY_METER)]
    for product_id, channel, service, status, value in checked:
        wait_frame(historian, has_item(product_id, channel, service, status, value), timeout=30,
                   what="DATA_UPDATE of (%d, %d, %d) with status %d and value %r" % (product_id, channel, service,
                                                                                     status, value))
    for product_id, channel, service, status, value in checked:
        for item in data_items(historian.received(), product_id, channel, service):
            assert item["status"] != 1 or (status, item["value"]) == (1, value), (product_id, service, item)
    # The grouped values are parts of the block reads' own answers.
    answers = [f.registers() for f in line.frames() if reads_of(5, *GROUP)(f) and f.registers()]
    for service, (first, count, kind, resolution) in GROUPED_SERVICES.items():
        possible = {published(decode(registers, first, count, kind) * resolution) for registers in answers}
        values = [item["value"] for item in data_items(historian.received(), J9, 1, service) if item["status"] == 1]
        assert values and set(values) <= possible, (service, values, sorted(possible))
    assert rig.power_fail() == 0


def test_a_serial_port_that_hangs_up_is_reopened_by_its_name(rig):
    line = ModbusLine(rig, BASE)
    content = database(base=BASE)
    content["collections"]["VirtualProducts"] = [
        p for p in content["collections"]["VirtualProducts"] if p["_id"] == J9]
    rig.start_system(content)
    historian = rig.peer("historian")
    wait_frame(historian, has_item(J9, 1, 5, 1, 50.0), what="DATA_UPDATE before the port goes")

    # The simulator is killed: its end of the pseudo-terminal closes, and the port's
    # name is left pointing at nothing.
    before = rig.log_mark()
    line.process.kill()
    rig.wait_log("Serial line %s lost" % MODBUS_PORT, after=before)
    # Meanwhile the measurements are published as failed, not with their old values.
    wait_frame(historian, has_item(J9, 1, 5, 4, "nan"), after=mark(historian), what="error status while it is away")

    # A new simulator on a new pseudo-terminal under the same name: polling resumes
    # within the back-off (1, 2, 4, 8, then 10 s between attempts).
    again = ModbusLine(rig, BASE, name="modbus-again")
    rig.wait_log("Serial line %s reopened" % MODBUS_PORT, after=before, timeout=30)
    resumed = mark(historian)
    again.wait_frames(reads_of(5, 110, 1), what="reads on the new pseudo-terminal")
    wait_frame(historian, has_item(J9, 1, 5, 1, 50.0), after=resumed, what="DATA_UPDATE after the port is back")

    lines = rig.log_texts(after=before)
    assert len([text for text in lines if "Serial line" in text]) == 2, lines
    # Whatever else was logged while the port was away, not a line per attempt.
    away = lines[:next(i for i, text in enumerate(lines) if "reopened" in text)]
    assert len(away) <= 10, away
    assert rig.power_fail() == 0
