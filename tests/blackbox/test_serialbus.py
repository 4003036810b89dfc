"""The Modbus driver plug-in in the backend, on the board stand-in's simulated RS-485 line."""

import time

from rig import MODBUS_PORT as PORT
from rig import ModbusLine, database, index_of, mark
from sandbox.harness.waiting import wait_until

LOGGING = {"Configuration": [{"_id": 0, "logging": {"level": "debug", "modules": ["all"]}}]}
LINE = {"slaves": [{"address": 5, "holding": {"100": [1, 2, 3]}}]}


def serialbus(**changes):
    settings = {"serialPort": PORT, "baudRate": 19200, "dataLength": 8, "stopBits": 1, "parity": "E",
                "timeout": 0.5, "nbRetry": 2, "debug": False}
    settings.update(changes)
    return {"_id": 1, "name": "SERIALBUS", "settings": {k: v for k, v in settings.items() if v is not None}}


def start_line(rig):
    """The simulated slaves, their pseudo-terminal linked to the catalogue's port name."""
    return ModbusLine(rig, LINE).process


def test_serialbus_is_loaded_initialised_on_the_line_and_activated(rig):
    line = start_line(rig)
    rig.start_database(database(dict(LOGGING, FieldbusCatalog=[serialbus()])))
    rig.start_peers()
    rig.start_backend()
    rig.wait_log("[info] Application started!")

    lines = rig.log_texts()
    loaded = index_of(lines, "Extension version 2.0 for engine version 1.8.7")
    index_of(lines, "Extension loaded: SERIALBUS", loaded)
    index_of(lines, "Driver 'SERIALBUS' initialized successfully!", loaded)
    index_of(lines, "Driver 'SERIALBUS' activated successfully!", loaded)
    assert not any("Modbus connection failed" in text for text in lines)

    # The line stays usable by the slaves while the driver holds it.
    line.write("frames\n")
    line.wait_for_output("FRAMES ")
    assert rig.power_fail() == 0


def test_serialbus_with_a_missing_setting_is_refused(rig):
    start_line(rig)
    rig.start_database(database(dict(LOGGING, FieldbusCatalog=[serialbus(nbRetry=None)])))
    rig.start_peers()
    rig.start_backend()
    rig.wait_log("[info] Application started!")

    lines = rig.log_texts()
    missing = index_of(lines, "::Initialize, Missing mandatory settings")
    index_of(lines, "Driver 'SERIALBUS' initialization failed!", missing)
    assert rig.power_fail() == 0


# ---- a slow meter and a faulty one ---------------------------------------------------

# Slaves 5 and 6 are virtual products 1 and 2: six measurements each, registers 100-105
# read one by one; slave S holds S * 1000 + register (then + 100 once changed).
METERS = {5: 1, 6: 2}
REGISTERS = range(100, 106)


def register_value(slave, register, changed=False):
    return slave * 1000 + register + (100 if changed else 0)


def meters(timeout=0.5, retries=0):
    services = [{"serviceId": r - 99, "resolution": 1, "unitId": 1, "address": r, "wordCount": 1, "formatId": 2,
                 "priority": 2} for r in REGISTERS]
    catalogue = {"_id": 1, "name": "SIX_METER", "type": "CUSTOM_SERIALBUS", "idCardVersion": "1.0",
                 "fieldbus": {"supportedFieldbus": ["SERIALBUS"], "SERIALBUS": {
                     "groups": [], "channels": [{"channelId": 1, "services": services, "settings": []}]}}}
    products = [{"_id": product, "type": "SIX_METER", "activeComm": "SERIALBUS", "commStatus": 0,
                 "commSettings": {"SERIALBUS": {"address": slave}},
                 "services": [{"channelId": 1, "serviceId": r - 99} for r in REGISTERS], "settings": []}
                for slave, product in METERS.items()]
    return database({"Configuration": [{"_id": 0, "logging": {"level": "info", "modules": ["all"]}}],
                     "FieldbusCatalog": [serialbus(timeout=timeout, nbRetry=retries)],
                     "ProductsCatalog": [catalogue], "VirtualProducts": products})


def meters_line(**slave_five):
    slaves = [{"address": slave, "holding": {str(r): register_value(slave, r) for r in REGISTERS}}
              for slave in METERS]
    slaves[0].update(slave_five)
    return {"slaves": slaves}


def items(frames):
    """(product, service, status, value) of every "DATA_UPDATE" item of the frames."""
    return [(product.get("productId"), item.get("serviceId"), item.get("status"), item.get("value"))
            for frame in frames if frame.matches("VIRTUALPRODUCT", "DATA_UPDATE")
            for product in frame.parameters.get("products", []) for item in product.get("data", [])]


def wait_values(historian, changed=False, after=0, timeout=30):
    """Until every measurement of both meters was published valid with its register's value."""
    wanted = {(product, r - 99, register_value(slave, r, changed)) for slave, product in METERS.items()
              for r in REGISTERS}

    def published():
        return wanted <= {(i[0], i[1], i[3]) for i in items(historian.received()[after:]) if i[2] == 1}

    wait_until(published, timeout, "every measurement published with its register's value")


def test_a_late_answer_never_counts_for_the_next_request(rig):
    # A read answer names no register: answers of slave 5 that come after the 0.5 s
    # time-out would pass for the answers to its next requests.
    line = ModbusLine(rig, meters_line())
    rig.start_system(meters())
    historian = rig.peer("historian")
    wait_values(historian)

    fault = mark(historian)
    line.command("late 5 1")
    for delay in (520, 700):  # 20 ms, then 200 ms after the time-out
        line.command("delay 5 %d" % delay)
        line.wait_frames(lambda f: f.slave == 5, count=6, after=time.monotonic(), timeout=60,
                         what="requests to the late slave")
    healed = mark(historian)
    line.command("delay 5 0")
    line.command("late 5 0")
    for slave in METERS:
        line.command("set %d %d %s" % (slave, REGISTERS[0], " ".join(
            str(register_value(slave, r, changed=True)) for r in REGISTERS)))
    wait_values(historian, changed=True, after=healed)

    during = [i for i in items(historian.received()[fault:healed]) if i[0] == METERS[5]]
    wrong = [i for i in during if i[2] == 1 and i[3] != register_value(5, i[1] + 99)]
    assert not wrong, wrong
    assert any(i[2] == 3 for i in during), "the late slave is reported as not answering: %s" % during
    assert rig.power_fail() == 0


def test_a_dripping_answer_holds_neither_the_line_nor_the_stop(rig):
    line = ModbusLine(rig, meters_line())
    rig.start_system(meters())
    wait_values(rig.peer("historian"))
    # Slave 5 announces 250 bytes in every read answer and sends one every 0.45 s.
    line.command("announce 5 250")
    line.command("drip 5 450")
    start = time.monotonic()
    line.wait_frames(lambda f: f.slave == 5, after=start, what="a request to the dripping slave")
    line.wait_frames(lambda f: f.slave == 6, count=12, after=start, timeout=60, what="requests to the other slave")
    assert rig.power_fail() == 0


def test_the_stop_never_waits_on_the_line(rig):
    # A time-out written in milliseconds, two retries and a silent slave: one exchange
    # would last 50 minutes.
    line = ModbusLine(rig, meters_line(silent=True))
    rig.start_system(meters(timeout=1000, retries=2))
    line.wait_frames(lambda f: f.slave == 5, what="a request to the silent slave")
    assert rig.power_fail() == 0
