"""The Modbus driver plug-in in the backend, on the board stand-in's simulated RS-485 line."""

from rig import MODBUS_PORT as PORT
from rig import ModbusLine, database, index_of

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
