"""Numbers of the configuration database that do not fit where they go, and updates that are
refused: the real backend, Modbus driver and configurable product on the board stand-in's line.

Database fixture sandbox/fixtures/modbus-products.json with a catalogue product BAD_METER beside
the good MY_METER (virtual product 2 on slave 7). Each bad service of BAD_METER is asked for by
a virtual product of its own on slave 8; virtual product 7 asks only for BAD_METER's good
service 1 (register 110), beside which the catalogue lists a service 65537 (register 140).
"""

import collections
import copy
import math
import time

from rig import ModbusLine, alarm_occurrences, database, line_fixture, line_slaves, mark, wait_frame

BASE = "modbus-products.json"
MY_METER, GOOD_BAD_METER = 2, 7
SLAVE = 8
READ_HOLDING = 3
# Slave 8: register 110 is service 1's (10.00 at resolution 0.01), 140 service 65537's, 4464 is
# where register 70000 lands when cut to 16 bits.
SLAVE_REGISTERS = {"100": [1, 2, 3, 4], "110": 1000, "140": 7777, "4464": 4464}

# (virtual product id, the bad service's fields besides its identifier)
BAD_SERVICES = {
    20: {"address": 70000, "wordCount": 1, "resolution": 1},
    21: {"address": -1, "wordCount": 2, "resolution": 1},
    22: {"address": 100, "wordCount": 0, "resolution": 1},
    23: {"address": 100, "wordCount": 65536, "resolution": 1},
    24: {"address": 110, "wordCount": 1, "resolution": {"$numberDouble": "NaN"}},
    25: {"address": 110, "wordCount": 1, "resolution": {"$numberDouble": "Infinity"}},
}


def bad_meter_record():
    services = [{"serviceId": 1, "resolution": 0.01, "unitId": 1, "address": 110, "wordCount": 1, "formatId": 2},
                {"serviceId": 65537, "resolution": 1, "unitId": 1, "address": 140, "wordCount": 1, "formatId": 2}]
    for product_id, fields in sorted(BAD_SERVICES.items()):
        services.append(dict({"serviceId": product_id, "unitId": 1, "formatId": 2}, **fields))
    return {"_id": 30, "name": "BAD_METER", "type": "CUSTOM_SERIALBUS", "idCardVersion": "1.0",
            "fieldbus": {"supportedFieldbus": ["SERIALBUS"],
                         "SERIALBUS": {"channels": [{"channelId": 1, "services": services}]}}}


def meter(product_id, product_type, address, services):
    return {"_id": product_id, "type": product_type, "activeComm": "SERIALBUS", "commStatus": 0,
            "commSettings": {"SERIALBUS": {"address": address}},
            "services": [{"channelId": 1, "serviceId": s} for s in services], "settings": []}


def threshold_event(event_id, product_id, service, alarm, warning, hysteresis, delay):
    return {"_id": event_id, "type": 4, "scope": 1, "activated": True,
            "config": {"priority": 2, "alarmType": 4,
                       "systemData": {"productId": product_id, "channelId": 1, "serviceId": service},
                       "settings": {"alarmHighThreshold": alarm, "warningHighThreshold": warning,
                                    "highHysteresis": hysteresis, "delay": delay}}}


# MY_METER's service 5 reads 49.98: in alarm for every event below.
EVENTS = [
    threshold_event(1, MY_METER, 5, 40, 30, 20, -1),                       # negative delay
    threshold_event(2, {"$numberLong": str(2 ** 32 + GOOD_BAD_METER)}, 1, 5, 3, 2, 60),  # id past 32 bits
    threshold_event(3, MY_METER, 5, 40, 45, 20, 60),                       # alarm below its warning
]


def tried_database():
    content = database(base=BASE)
    collections = content["collections"]
    collections["ProductsCatalog"].append(bad_meter_record())
    good = next(p for p in collections["VirtualProducts"] if p["_id"] == MY_METER)
    collections["VirtualProducts"] = [dict(good, services=[{"channelId": 1, "serviceId": s} for s in (1, 2, 5)],
                                           settings=[]),
                                      meter(GOOD_BAD_METER, "BAD_METER", SLAVE, [1])]
    collections["VirtualProducts"] += [meter(p, "BAD_METER", SLAVE, [p]) for p in sorted(BAD_SERVICES)]
    collections["EventsConfiguration"] = EVENTS
    return content


def tried_line():
    slaves = line_slaves(BASE)
    slaves = {7: slaves[7], SLAVE: {"holding": SLAVE_REGISTERS}}
    return line_fixture(slaves)


def items_of(frames, product_id):
    found = []
    for frame in frames:
        if frame.matches("VIRTUALPRODUCT", "DATA_UPDATE"):
            for product in frame.parameters.get("products", []):
                if product.get("productId") == product_id:
                    found.extend(product.get("data", []))
    return found


def wrong_read(frame):
    """A read of slave 8 that asks for what no service of the catalogue names."""
    span = frame.read_range()
    if frame.slave != SLAVE or frame.function != READ_HOLDING or span is None:
        return False
    first, count = span
    return not 1 <= count <= 125 or first + count > 65536 or first == 4464


def warnings_and_errors(texts):
    return [t for t in texts if t.startswith(("[warning]", "[error]", "[fatal]"))]


def reads_of(slave, register=None):
    return lambda f: (f.slave == slave and f.function == READ_HOLDING and f.read_range() is not None
                      and register in (None, f.read_range()[0]))


def valid_value(product_id, value=None):
    """Predicate on a historian frame: an item of that product with status 1 (and that value)."""
    return lambda f: any(i["status"] == 1 and (value is None or i["value"] == value) for i in items_of([f], product_id))


# Polls of each good product's register that make a pass long enough for every request
# of the line to have gone out several times.
POLLS = 100


def test_numbers_out_of_range_are_refused_and_the_others_keep_working(rig):
    line = ModbusLine(rig, tried_line())
    start = rig.log_mark()
    rig.start_system(tried_database())
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    wait_frame(historian, valid_value(MY_METER), timeout=30, what="a valid value of MY_METER")
    wait_frame(historian, valid_value(GOOD_BAD_METER), timeout=30, what="a valid value of product 7")
    # The inverted event (on MY_METER's service 5, in alarm) reports; the one with a negative
    # delay, on the same value, would have reported at the same time.
    wait_frame(middle_end, lambda f: f.matches("EVENT", "ALARM") and f.parameters["EventId"] == 3,
               what="the alarm of event 3")

    # Polling once everything is up: both good products read again and again.
    window, window_start = rig.log_mark(), time.monotonic()
    for slave in (7, SLAVE):
        line.wait_frames(reads_of(slave, 110), count=POLLS, after=window_start, timeout=60,
                         what="reads of register 110 of slave %d" % slave)
    window_seconds = time.monotonic() - window_start
    window_texts = rig.log_texts(after=window)
    all_texts = rig.log_texts(after=start)
    frames = line.frames()
    wrong = [f for f in frames if wrong_read(f)]
    valid_items = {p: [i for i in items_of(historian.received(), p) if i["status"] == 1]
                   for p in [MY_METER, GOOD_BAD_METER] + sorted(BAD_SERVICES)}
    bad_values = [(p, i) for p, items in valid_items.items() for i in items
                  if not isinstance(i["value"], (int, float)) or not math.isfinite(i["value"])
                  or (p == GOOD_BAD_METER and i["value"] != 10.0) or p in BAD_SERVICES]
    alarms = collections.Counter(a["EventId"] for a in alarm_occurrences(middle_end))
    print("\nFIGURES tried catalogue: wrong reads on the line %d (of %d frames to slave %d); valid values that lie "
          "%d, by product %s; warning/error lines: %d while polling (%.1f s), %d since start; ALARM frames by "
          "event %s" % (len(wrong), len([f for f in frames if f.slave == SLAVE]), SLAVE, len(bad_values),
                        dict(collections.Counter(p for p, _ in bad_values)), len(warnings_and_errors(window_texts)),
                        window_seconds, len(warnings_and_errors(all_texts)), dict(alarms)))
    print("  wrong reads (first, count): %s" % dict(collections.Counter(f.read_range() for f in wrong)))
    for text, count in collections.Counter(warnings_and_errors(all_texts)).most_common():
        print("  %5d %s" % (count, text))

    assert not wrong, wrong[:10]
    assert not bad_values, bad_values[:10]
    # BAD_METER's service 1 from its own register.
    assert [i["value"] for i in valid_items[GOOD_BAD_METER]][-1:] == [10.0]
    # Each refusal is one line at load, naming the record and the field; none while polling.
    assert not warnings_and_errors(window_texts), window_texts
    refusals = [t for t in all_texts if " refused, " in t]
    assert len([t for t in refusals if "BAD_METER" in t]) == len(BAD_SERVICES) + 1, refusals
    for field in ("address", "wordCount", "serviceId", "resolution"):
        assert [t for t in refusals if "BAD_METER" in t and "'%s'" % field in t], (field, refusals)
    assert [t for t in refusals if "Event 1 refused, 'delay' -1" in t], refusals
    assert [t for t in refusals if "Event 2 refused, 'productId' 4294967303" in t], refusals
    # Neither refused event runs; the inverted one is told once and keeps its behaviour.
    assert alarms[1] == 0 and alarms[2] == 0, alarms
    assert len([t for t in all_texts if "Event 3" in t and "inverted" in t]) == 1, all_texts
    assert rig.power_fail() == 0


def good_meter_database():
    """MY_METER and BAD_METER's good service 1 (virtual product 7), no events."""
    content = tried_database()
    collections = content["collections"]
    collections["ProductsCatalog"][-1]["fieldbus"]["SERIALBUS"]["channels"][0]["services"] = \
        bad_meter_record()["fieldbus"]["SERIALBUS"]["channels"][0]["services"][:1]
    collections["VirtualProducts"] = [p for p in collections["VirtualProducts"]
                                      if p["_id"] in (MY_METER, GOOD_BAD_METER)]
    collections["EventsConfiguration"] = []
    return content


def test_a_refused_fieldbus_update_leaves_the_line_as_it_was(rig):
    line = ModbusLine(rig, tried_line())
    content = good_meter_database()
    rig.start_system(content)
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    wait_frame(historian, valid_value(MY_METER), timeout=30, what="a valid value of MY_METER")

    changed = copy.deepcopy(content)
    changed["collections"]["FieldbusCatalog"][0]["settings"]["serialPort"] = "/dev/zero"
    rig.load_database(changed)
    before, before_items = mark(middle_end), mark(historian)
    middle_end.send("FIELDBUSCATALOG", "UPDATE", {"id": 1})
    answer = wait_frame(middle_end, lambda f: f.id == "FIELDBUSCATALOG", after=before, what="the answer")
    assert answer.type == "REJECTED"

    # MY_METER goes on measuring on the line in force: a new value of its service 5 arrives.
    line.command("set 7 110 4000")
    wait_frame(historian, lambda f: any(i["serviceId"] == 5 and i["status"] == 1 and i["value"] == 40.0
                                        for i in items_of([f], MY_METER)),
               after=before_items, what="MY_METER's new value after the refused update")
    failed = [i for i in items_of(historian.received()[before_items:], MY_METER) if i["status"] not in (0, 1)]
    assert not failed, failed[:5]
    assert rig.power_fail() == 0


def test_a_refused_product_catalogue_update_leaves_the_product_running(rig):
    line = ModbusLine(rig, tried_line())
    content = good_meter_database()
    rig.start_system(content)
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    wait_frame(historian, valid_value(GOOD_BAD_METER), timeout=30, what="a valid value of product 7")

    changed = copy.deepcopy(content)
    del changed["collections"]["ProductsCatalog"][-1]["fieldbus"]
    rig.load_database(changed)
    before, before_items = mark(middle_end), mark(historian)
    middle_end.send("PRODUCTCATALOG", "UPDATE", {"id": 30})
    answer = wait_frame(middle_end, lambda f: f.id == "PRODUCTCATALOG", after=before, what="the answer")
    assert answer.type == "REJECTED"

    # Product 7 is still polled and publishes its register's new value; it was never deleted.
    line.command("set %d 110 2000" % SLAVE)
    wait_frame(historian, valid_value(GOOD_BAD_METER, 20.0), after=before_items,
               what="product 7's new value after the refused update")
    deleted = [f for f in historian.received()[before_items:] if f.matches("VIRTUALPRODUCT", "DATA_DELETE")]
    assert not deleted, [f.text for f in deleted]
    assert rig.power_fail() == 0
