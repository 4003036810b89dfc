"""The fieldbus side of the real backend, seen from its peers: on-board input reports
from the controller through libONBOARDIO.so to the products that subscribed (test
plug-in libTESTONBOARD.so), fieldbus catalogue changes from the middle end, bus
statistics and direct accesses from any peer, and messages from the wrong link dropped."""

from rig import SHELL, ModbusLine, database, mark, wait_frame
from sandbox.harness.waiting import wait_until
from test_products import data_update

PEERS = ("controller", "middleend", "historian", SHELL)
ACTORS = {"controller": 2, "middleend": 3, SHELL: 4, "historian": 5}
# Virtual products, each on one input ("address").
PULSES, LEVEL, SWITCH, PROBE = 20, 21, 22, 23
ONBOARDIO_ID = 2


def onboard_product(record_id, input_number):
    return {"_id": record_id, "activated": True, "type": "ONBOARD", "activeComm": "ONBOARDIO", "commStatus": 1,
            "commSettings": {"ONBOARDIO": {"address": input_number}},
            "services": [{"channelId": 1, "serviceId": 1}], "settings": []}


def onboard_database(fieldbuses=()):
    service = {"serviceId": 1, "resolution": 1, "unitId": 1, "address": 0, "wordCount": 2, "formatId": 9}
    return database({
        "Configuration": [{"_id": 0, "logging": {"level": "debug", "modules": ["all"]}}],
        "FieldbusCatalog": [{"_id": ONBOARDIO_ID, "name": "ONBOARDIO", "settings": {}}] + list(fieldbuses),
        "ProductsCatalog": [{
            "_id": 1, "name": "ONBOARD", "type": "TESTONBOARD", "idCardVersion": "1.0",
            "fieldbus": {"supportedFieldbus": ["ONBOARDIO"],
                         "ONBOARDIO": {"channels": [{"channelId": 1, "services": [service]}]}}}],
        "VirtualProducts": [onboard_product(PULSES, 1), onboard_product(LEVEL, 5), onboard_product(SWITCH, 3),
                            onboard_product(PROBE, 7)],
        "EventsConfiguration": [],
    })


def start(running_rig, content=None):
    rig = running_rig(content or onboard_database(), roles=PEERS)
    for registration in ("IOREGCI1", "IOREGAIIN1", "IOREGBI1", "IOREGAITEMP"):
        rig.peer("controller").wait_for("IO", registration)
    return rig


def report(rig, msg_type, value, product, published):
    """The controller reports an input; the historian gets the product's decoded value."""
    before = mark(rig.peer("historian"))
    rig.peer("controller").send("IO", msg_type, {"value": value})
    wait_frame(rig.peer("historian"), data_update(product, value=published), after=before,
               what="DATA_UPDATE of product %d with %r" % (product, published))


def test_inputs_are_registered_and_their_reports_reach_the_subscribers(running_rig):
    rig = start(running_rig)
    controller = rig.peer("controller")
    for msg_type, value, product, published in [
        ("IOUPDCI1", "17", PULSES, 17.0),       # counts add up
        ("IOUPDCI1", "3", PULSES, 20.0),
        ("IOUPDAIIN1", "2.5", LEVEL, 2.5),      # thousandths
        ("IOUPDBI1", True, SWITCH, 1.0),
        ("IOUPDAITEMP", "21.37", PROBE, 21.37),  # hundredths
    ]:
        report(rig, msg_type, value, product, published)

    # A value that does not convert is dropped; the next one counts.
    controller.send("IO", "IOUPDCI1", {"value": "NAN"})
    rig.wait_log("Unable to convert digital pulse input value 'NAN' to int: stoi")
    report(rig, "IOUPDCI1", "1", PULSES, 21.0)

    # An input nobody subscribed to is released at the controller.
    controller.send("IO", "IOUPDCI2", {"value": "5"})
    controller.wait_for("IO", "IOUNREGCI2")
    rig.wait_log("No subscription available for digital input pulse 2 => Force unregistration from controller!")

    # The products go at shutdown, and release their inputs.
    assert rig.power_fail() == 0
    for release in ("IOUNREGCI1", "IOUNREGAIIN1", "IOUNREGBI1", "IOUNREGAITEMP"):
        controller.wait_for("IO", release)


# Messages of a family that only one peer may send, from the others: dropped.
DROPPED = [
    # sender, id, type, parameters
    ("middleend", "IO", "IOUPDCI1", {"value": "100"}),
    ("historian", "IO", "IOUPDCI1", {"value": "100"}),
    (SHELL, "IO", "IOUPDCI1", {"value": "100"}),
    ("controller", "FIELDBUSCATALOG", "DELETE", {"id": ONBOARDIO_ID}),
    ("historian", "FIELDBUSCATALOG", "DELETE", {"id": ONBOARDIO_ID}),
    (SHELL, "FIELDBUSCATALOG", "DELETE", {"id": ONBOARDIO_ID}),
]


def test_messages_from_the_wrong_link_are_dropped_and_the_open_families_answered_on_any(running_rig):
    rig = start(running_rig)
    report(rig, "IOUPDCI1", "1", PULSES, 1.0)
    for sender, identifier, msg_type, parameters in DROPPED:
        rig.peer(sender).send(identifier, msg_type, parameters)
        only = "the controller" if identifier == "IO" else "the middle end"
        rig.wait_log("Message '%s'/'%s' from actor %d dropped: accepted only from %s"
                     % (identifier, msg_type, ACTORS[sender], only))
    # The driver is still there, and no dropped count was added.
    report(rig, "IOUPDCI1", "1", PULSES, 2.0)

    # Statistics and direct accesses are answered to whichever peer asks.
    for sender in PEERS:
        peer = rig.peer(sender)
        peer.send("ANALYZER", "MODBUS", {"id": 3})
        assert peer.wait_for("ANALYZER", "MODBUS").parameters == {"success": False}  # no Modbus driver here
        peer.send("DIRECTACCESS", "DARD_MODBUS_REQUEST",
                  {"fieldbusName": "NOBUS", "productAddress": 5, "registerAddress": 100, "regDataLength": 1})
        answer = peer.wait_for("DIRECTACCESS", "DARD_MODBUS_REQUEST")
        assert answer.parameters == {"success": "false", "errorMessage": "Fieldbus not yet registered"}
    assert rig.power_fail() == 0


def test_fieldbus_catalogue_changes_are_accepted_or_rejected(running_rig):
    rig = start(running_rig)
    middle_end = rig.peer("middleend")
    rig.load_database(onboard_database(fieldbuses=[{"_id": 5, "name": "../ONBOARDIO", "settings": {}}]))
    for msg_type, record_id, answer in [
        ("ADD", 99, "REJECTED"),           # not in the catalogue
        ("ADD", 5, "REJECTED"),            # a plug-in name with a path
        ("UPDATE", ONBOARDIO_ID, "ACCEPTED"),
        ("UPDATE", 99, "REJECTED"),
    ]:
        before = mark(middle_end)
        middle_end.send("FIELDBUSCATALOG", msg_type, {"id": record_id})
        frame = wait_frame(middle_end, lambda f: f.id == "FIELDBUSCATALOG", after=before)
        assert (frame.type, frame.parameters) == (answer, {"id": record_id}), frame
    rig.wait_log("Extension name '../ONBOARDIO' refused")

    # A deletion is not answered; the driver is gone, reports find nobody.
    before = mark(middle_end)
    middle_end.send("FIELDBUSCATALOG", "DELETE", {"id": ONBOARDIO_ID})

    def driver_gone():
        rig.peer("controller").send("IO", "IOUPDCI1", {"value": "1"})
        return any("mspOnboardIoDriver == NULL!" in text for text in rig.log_texts())

    wait_until(driver_gone, 20, "reports that find no on-board driver", interval=0.2)
    assert not [f for f in middle_end.received()[before:] if f.id == "FIELDBUSCATALOG"]
    assert rig.power_fail() == 0


def test_bus_statistics_of_the_polled_slaves(rig):
    # The Modbus products of the end-to-end fixture: slave 5 answers, slave 9 is silent.
    ModbusLine(rig, "modbus-products.json")
    rig.start_system(database(base="modbus-products.json"), roles=PEERS)
    shell = rig.peer(SHELL)

    def statistics():
        before = mark(shell)
        shell.send("ANALYZER", "MODBUS", {"id": 12})
        frame = wait_frame(shell, lambda f: f.matches("ANALYZER", "MODBUS"), after=before)
        data = frame.parameters["data"]
        answered, silent = data.get("5", {}), data.get("9", {})
        # Counters by statistic number: 7 frames in all, 8 answered, 10 timed out.
        return frame if answered.get("8", 0) >= 1 and silent.get("10", 0) >= 1 else None

    frame = wait_until(statistics, 60, lambda: "statistics of slaves 5 and 9; last: %s"
                       % [f.text for f in shell.received("ANALYZER")][-1:])
    assert frame.parameters["success"] is True and frame.parameters["id"] == 12
    for slave, counters in frame.parameters["data"].items():
        assert all(0 <= int(key) <= 16 and isinstance(value, int) and value >= 0 for key, value in counters.items())
        assert counters.get("7", 0) >= counters.get("8", 0), (slave, counters)
    assert rig.power_fail() == 0
