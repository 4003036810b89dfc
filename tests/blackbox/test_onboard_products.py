"""The products over the board's own inputs in the real backend (fixture
onboard-products.json, plug-ins libTICKCOUNTER, libLEVELINPUT, libTHERMOPROBE and
libSWITCHINPUT on libONBOARDIO): each registers its input with the controller, turns
the controller's reports into measurements for the historian, and releases its input
when it goes."""

import math

from rig import database, mark, wait_frame
from sandbox.harness.waiting import wait_until
from test_products import item

BASE = "onboard-products.json"
PULSES, LEVEL, PROBE, SWITCH = 30, 31, 32, 33
REGISTRATIONS = ("IOREGCI1", "IOREGAIIN1", "IOREGAITEMP", "IOREGBI1")


def published(product, value, status=1):
    """Predicate: a "DATA_UPDATE" with the product's measurement (0, 1) at that value
    (within rounding) and status; value None: not a number."""
    def matches(frame):
        if not frame.matches("VIRTUALPRODUCT", "DATA_UPDATE"):
            return False
        entry = item(frame, product, 0, 1)
        if entry is None or entry["status"] != status:
            return False
        if value is None:
            return entry["value"] == "nan" or (isinstance(entry["value"], float) and math.isnan(entry["value"]))
        return isinstance(entry["value"], (int, float)) and abs(entry["value"] - value) < 1e-9
    return matches


def report(rig, msg_type, value, product, expected, status=1):
    """The controller reports an input; the historian receives the product's value."""
    before = mark(rig.peer("historian"))
    rig.report_input(msg_type, value)
    return wait_frame(rig.peer("historian"), published(product, expected, status), after=before,
                      what="DATA_UPDATE of product %d: %r, status %d" % (product, expected, status))


def count(rig, msg_type, pulses, product, expected):
    """The controller reports pulses, then its heartbeat (a count of 0 every 350 ms)
    until the historian receives the expected total: a report that arrives before
    the starting value was applied waits in the backend for the next one."""
    historian = rig.peer("historian")
    before = mark(historian)
    rig.report_input(msg_type, pulses)

    def counted():
        found = next((f for f in historian.received()[before:] if published(product, expected)(f)), None)
        if found is None:
            rig.report_input(msg_type, "0")
        return found

    return wait_until(counted, 20, lambda: "DATA_UPDATE of product %d at %r; received: %s"
                      % (product, expected, [f.text for f in historian.received()[before:]][-4:]), interval=0.35)


def start(running_rig):
    rig = running_rig(database(base=BASE))
    for registration in REGISTRATIONS:
        rig.peer("controller").wait_for("IO", registration)
    return rig


def test_each_product_publishes_its_input(running_rig):
    rig = start(running_rig)
    historian = rig.peer("historian")

    # The counter waits for its stored total; pulses reported meanwhile are kept.
    rig.report_input("IOUPDCI1", "3")
    rig.wait_log("Raw pulse count: 3")
    before = mark(historian)
    rig.answer_starting_values({(PULSES, 0, 1): (1000, 1)})
    # 1000 + (3 + 4) x 0.5, and nothing valid before.
    count(rig, "IOUPDCI1", "4", PULSES, 1003.5)
    assert not [f for f in historian.received()[:before] if published(PULSES, None, 1)(f)]

    # 21.3 degrees with the offset of -0.5.
    report(rig, "IOUPDAITEMP", "21.3", PROBE, 20.8)
    report(rig, "IOUPDBI1", True, SWITCH, 1.0)
    report(rig, "IOUPDBI1", False, SWITCH, 0.0)
    # Outside 3.9 to 20.1: not available.
    for reading, published_value, status in [("12.5", 12.5, 1), ("20.2", None, 2), ("4", 4.0, 1), ("0", None, 2)]:
        report(rig, "IOUPDAIIN1", reading, LEVEL, published_value, status)

    # A deleted product releases its input.
    controller = rig.peer("controller")
    before = mark(controller)
    rig.peer("middleend").send("VIRTUALPRODUCT", "DELETE", {"id": LEVEL})
    wait_frame(controller, lambda f: f.matches("IO", "IOUNREGAIIN1"), after=before, what="IOUNREGAIIN1")
    assert rig.power_fail() == 0
    for release in ("IOUNREGCI1", "IOUNREGAITEMP", "IOUNREGBI1"):
        controller.wait_for("IO", release)


def test_a_counter_moved_to_the_other_input_keeps_counting_and_releases_it(running_rig):
    rig = start(running_rig)
    controller, middle_end = rig.peer("controller"), rig.peer("middleend")
    rig.answer_starting_values({(PULSES, 0, 1): (10, 1)})
    count(rig, "IOUPDCI1", "2", PULSES, 11.0)

    content = database(base=BASE)
    counter = next(p for p in content["collections"]["VirtualProducts"] if p["_id"] == PULSES)
    counter["commSettings"]["ONBOARDIO"]["address"] = "2"
    rig.load_database(content)
    before = mark(controller)
    middle_end.send("VIRTUALPRODUCT", "UPDATE", {"id": PULSES})
    wait_frame(controller, lambda f: f.matches("IO", "IOREGCI2"), after=before, what="IOREGCI2")
    assert [f.type for f in controller.received("IO")[-2:]] == ["IOUNREGCI1", "IOREGCI2"]
    count(rig, "IOUPDCI2", "6", PULSES, 14.0)

    # Deleted after the move: the input it holds now is released, and its reports
    # find nobody.
    before = mark(controller)
    middle_end.send("VIRTUALPRODUCT", "DELETE", {"id": PULSES})
    wait_frame(controller, lambda f: f.matches("IO", "IOUNREGCI2"), after=before, what="IOUNREGCI2")
    rig.report_input("IOUPDCI2", "1")
    rig.wait_log("No subscription available for digital input pulse 2 => Force unregistration from controller!")
    assert rig.power_fail() == 0
