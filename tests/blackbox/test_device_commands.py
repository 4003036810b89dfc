"""Device commands and setting writes, from the middle end's message to the frames on the
simulated RS-485 line and back: the real backend, libSERIALBUS and the Modbus product
plug-ins on the board stand-in.

The database and line fixtures of the Modbus end-to-end tests (modbus-products.json),
with commands added to the catalogue: J9+ (slave 5) has "unlock", which logs in with a
password, reads a token and writes it back (one register per token byte) with a value, then
logs out; MY_METER (slave 7) has the periodic command "clock", a time write, and
"clockOne", a time write of one register.
"""

import time

import pytest

from rig import database, line_fixture, line_slaves, mark, setting_value, shared_system, wait_frame
from sandbox.harness.waiting import wait_until

BASE = "modbus-products.json"
J9, MY_METER = 1, 2  # virtual product ids
PASSWORD = "4242"


def step(operation, register, count, value=""):
    return {"operation": operation, "registerAddress": str(register), "regDataLength": str(count), "regValue": value}


def content():
    """The base database with the two commands, and one service per product."""
    data = database(base=BASE)
    collections = data["collections"]
    catalogue = {record["_id"]: record for record in collections["ProductsCatalog"]}
    j9 = catalogue[2]["fieldbus"]["SERIALBUS"]
    j9["commands"] = {
        "unlock": {"authenticationType": "login",
                   # The write's own count, 3, covers the value 7 and the two registers more
                   # that the token's four bytes take; with the token's 2 it asks for 5.
                   "steps": [step("getToken", 10, 2), step("writeWithToken", 20, 3, "7")]},
        # Two registers and one value: the driver refuses it.
        "broken": {"steps": [step("write", 20, 2, "1")]},
    }
    j9["authentications"] = {"login": {"stepFront": [step("write", 300, 1, PASSWORD)],
                                       "stepBack": [step("write", 300, 1, "0")]}}
    catalogue[18]["fieldbus"]["SERIALBUS"]["commands"] = {
        "clock": {"periodic": True, "steps": [step("writeTime", 210, 2)]},
        # A time write of one register: the time cannot go out in it.
        "clockOne": {"steps": [step("writeTime", 210, 1)]}}
    products = {product["_id"]: product for product in collections["VirtualProducts"]}
    products[J9]["services"] = [{"channelId": 1, "serviceId": 5}]
    products[MY_METER]["services"] = [{"channelId": 1, "serviceId": 5}]
    products[MY_METER]["settings"] = []
    collections["VirtualProducts"] = [products[J9], products[MY_METER]]
    return data


def line():
    slaves = line_slaves(BASE)
    slaves[5]["holding"].update({"10": [0x0A14, 0x1E28], "20": [0, 0, 0, 0, 0], "300": 0})
    slaves[7]["holding"].update({"210": [0, 0]})
    return line_fixture({address: slaves[address] for address in (5, 7)})


def command_frames(frames, slave):
    """What commands and setting writes sent to a slave: every frame but the products' reads."""
    return [f for f in frames if f.slave == slave and (f.function != 3 or f.read_range() == (10, 2))]


def body(frame):
    """A frame without its checksum, as hex."""
    return frame.request[:-2].hex(" ")


@pytest.fixture(scope="module")
def line_system(tmp_path_factory):
    """The commands' database and line, the three peers and the backend, started once."""
    yield from shared_system(tmp_path_factory.mktemp("device-commands"), line(), content())


def test_a_command_with_a_token_is_answered_once_after_its_frames(system):
    rig, simulated = system
    middle_end = rig.peer("middleend")
    before, start = mark(middle_end), time.monotonic()
    middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", {"productId": J9, "id": 7, "commandId": "unlock"})

    answer = wait_frame(middle_end, lambda f: f.type == "COMMAND_PRODUCT", after=before, what="the command's answer")
    assert answer.text == ('{"id":"VIRTUALPRODUCT","parameters":{"commandId":"unlock","id":"7","productId":"1",'
                           '"success":true},"type":"COMMAND_PRODUCT"}')
    frames = command_frames(simulated.frames(after=start), 5)
    assert [body(f) for f in frames] == [
        "05 06 01 2c 10 92",                          # log in: register 300 = 4242
        "05 03 00 0a 00 02",                          # the token: registers 10-11
        "05 10 00 14 00 05 0a 00 0a 00 14 00 1e 00 28 00 07",  # its bytes, then 7
        "05 06 01 2c 00 00",                          # log out
    ], frames
    assert all(f.answer is not None and f.answer[1] == f.function for f in frames), frames
    assert frames[-1].answered < answer.monotonic

    # Run again: a second answer to the first would have come before the second's
    # (both leave from the thread that runs the device answers, in order).
    middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", {"productId": J9, "id": 13, "commandId": "unlock"})
    wait_frame(middle_end, lambda f: f.type == "COMMAND_PRODUCT" and f.parameters["id"] == "13", after=before,
               what="the second command's answer")
    answers = [f.parameters["id"] for f in middle_end.received()[before:] if f.type == "COMMAND_PRODUCT"]
    assert answers == ["7", "13"]
    assert not [text for text in rig.log_texts() if PASSWORD in text], "a password reached the log"


def test_a_periodic_command_runs_when_its_product_is_made(system):
    _rig, simulated = system
    clock = simulated.wait_frames(lambda f: f.slave == 7 and f.function == 16, what="the time write")[0]
    assert clock.request[2:7] == bytes([0, 210, 0, 2, 4]), clock
    sent = int.from_bytes(clock.request[7:11], "big")  # local seconds since 1970
    local_now = time.time() + time.localtime().tm_gmtoff
    assert abs(sent - local_now) < 600, (sent, local_now)
    assert clock.answer is not None


def test_a_setting_reaches_the_middle_end_only_once_the_slave_took_it(system):
    rig, simulated = system
    middle_end = rig.peer("middleend")
    wait_frame(middle_end, lambda f: setting_value(f, J9, 1, 1) == 40.0, what="the setting's first value")

    def write(value):
        before, start = mark(middle_end), time.monotonic()
        middle_end.send("VIRTUALPRODUCT", "SETTINGS_UPDATE",
                        {"productId": J9, "channelId": 1, "settingId": 1, "value": value})
        return before, start

    before, start = write("77")
    published = wait_frame(middle_end, lambda f: setting_value(f, J9, 1, 1) == 77.0, after=before,
                           what="SETTINGS_UPDATE with 77")
    writes = command_frames(simulated.frames(after=start), 5)
    assert [body(f) for f in writes] == ["05 06 00 c8 00 4d"], writes
    assert writes[0].answered < published.monotonic, "published before the slave answered"

    # A write the slave refuses is never published; the next one is.
    simulated.command("exception 5 3")
    refused_from, start = write("88")
    refused = simulated.wait_frames(lambda f: f.slave == 5 and f.function == 6, after=start,
                                    what="the refused write")[0]
    assert refused.answer is not None and refused.answer[1] == 0x86, refused
    simulated.command("exception 5 0")
    write("99")
    wait_frame(middle_end, lambda f: setting_value(f, J9, 1, 1) == 99.0, after=refused_from,
               what="SETTINGS_UPDATE with 99")
    assert [setting_value(f, J9, 1, 1) for f in middle_end.received()[refused_from:]
            if setting_value(f, J9, 1, 1) is not None] == [99.0]


def test_a_command_that_cannot_start_is_answered_at_once_and_sends_nothing(system):
    rig, simulated = system
    middle_end = rig.peer("middleend")
    unable = "Unable to start command %s on product %s"
    missing = "Missing parameters 'productId' or 'id' or 'commandId'"
    cases = [
        ({"productId": J9, "id": 8}, missing),
        ({"productId": "1", "id": 9, "commandId": "unlock"}, missing),
        ({"productId": 99, "id": 10, "commandId": "unlock"}, unable % ("unlock", 99)),
        ({"productId": J9, "id": 11, "commandId": "nope"}, unable % ("nope", J9)),
        ({"productId": J9, "id": 12, "commandId": "broken"}, unable % ("broken", J9)),
        ({"productId": MY_METER, "id": 14, "commandId": "clockOne"}, unable % ("clockOne", MY_METER)),
    ]
    before, start = mark(middle_end), time.monotonic()
    for parameters, _message in cases:
        middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", parameters)
    def answered():
        frames = [f for f in middle_end.received()[before:] if f.type == "COMMAND_PRODUCT"]
        return frames if len(frames) >= len(cases) else None

    answers = wait_until(answered, 20, "an answer to each of %d commands" % len(cases))
    assert [(f.parameters["success"], f.parameters["message"]) for f in answers] == [
        (False, message) for _parameters, message in cases]
    assert command_frames(simulated.frames(after=start), 5) == []
    assert [f for f in simulated.frames(after=start) if f.slave == 7 and f.function == 16] == []
    # The product takes commands again.
    before, start = mark(middle_end), time.monotonic()
    middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", {"productId": MY_METER, "id": 15, "commandId": "clock"})
    answer = wait_frame(middle_end, lambda f: f.type == "COMMAND_PRODUCT", after=before, what="the next command's answer")
    assert answer.parameters["success"] is True, answer
    simulated.wait_frames(lambda f: f.slave == 7 and f.function == 16, after=start, what="its time write")
    assert rig.backend.poll() is None


def test_direct_accesses_are_answered_with_the_registers(system):
    rig, simulated = system
    middle_end = rig.peer("middleend")
    keys = {"productAddress": "5", "registerAddress": "22", "regDataLength": "1"}
    cases = [
        # request type, slave, register, count, value; the answer's parameters; the frame sent
        ("DARD", 5, 10, 2, None, dict(keys, registerAddress="10", regDataLength="2", regValue="10, 20, 30, 40"),
         "05 03 00 0a 00 02"),
        ("DAWD", 5, 22, 1, "513", keys, "05 06 00 16 02 01"),
        ("DARD", 5, 22, 1, None, dict(keys, regValue="2, 1"), "05 03 00 16 00 01"),
        ("DARD", 9, 0, 1, None, {"productAddress": "9", "registerAddress": "0", "regDataLength": "1",
                                 "success": "false", "errorMessage": "No answer from the slave"}, "09 03 00 00 00 01"),
    ]
    for kind, slave, register, count, value, answer, frame in cases:
        parameters = {"fieldbusName": "SERIALBUS", "productAddress": slave, "registerAddress": register,
                      "regDataLength": count}
        if value is not None:
            parameters["regValue"] = value
        before, start = mark(middle_end), time.monotonic()
        # Refused before sending: no frame and no answer; the good request after it
        # is the only one answered.
        middle_end.send("DIRECTACCESS", kind + "_MODBUS_REQUEST", dict(parameters, productAddress=0))
        middle_end.send("DIRECTACCESS", kind + "_MODBUS_REQUEST", parameters)
        reply = wait_frame(middle_end, lambda f: f.id == "DIRECTACCESS", after=before, what="the %s answer" % kind)
        assert (reply.type, reply.parameters) == (kind + "_MODBUS_RESPONSE", answer)
        assert [f.id for f in middle_end.received()[before:]].count("DIRECTACCESS") == 1
        assert [body(f) for f in simulated.frames(after=start) if f.slave in (0, slave) and f.function != 65
                and (f.function != 3 or f.read_range() in ((10, 2), (22, 1), (0, 1)))] == [frame]


def test_a_write_counts_only_when_its_echo_repeats_the_request(system):
    rig, simulated = system
    middle_end = rig.peer("middleend")

    def echo(register=-1, value=-1):
        simulated.command("echoreg 5 %d" % register)
        simulated.command("echoval 5 %d" % value)

    try:
        # Direct writes: answered as failed, with the request's keys.
        for register, value, count, text in ((-1, 999, 1, "513"), (23, -1, 1, "513"), (300, -1, 2, "1, 2")):
            echo(register, value)
            before = mark(middle_end)
            middle_end.send("DIRECTACCESS", "DAWD_MODBUS_REQUEST", {
                "fieldbusName": "SERIALBUS", "productAddress": 5, "registerAddress": 22, "regDataLength": count,
                "regValue": text})
            reply = wait_frame(middle_end, lambda f: f.id == "DIRECTACCESS", after=before, what="the answer")
            parameters = dict(reply.parameters)
            assert parameters.pop("errorMessage"), reply
            assert parameters == {"productAddress": "5", "registerAddress": "22", "regDataLength": str(count),
                                  "success": "false"}, reply

        # A setting write echoed with another value is not confirmed; the next one is.
        echo(value=4444)
        refused_from, start = mark(middle_end), time.monotonic()
        middle_end.send("VIRTUALPRODUCT", "SETTINGS_UPDATE",
                        {"productId": J9, "channelId": 1, "settingId": 1, "value": "1234"})
        refused = simulated.wait_frames(lambda f: f.slave == 5 and f.function == 6 and f.answer, after=start,
                                        what="the write echoed wrongly")[0]
        assert refused.answer[4:6] == bytes([0x11, 0x5c]), refused
        # A device command whose write step is echoed wrongly fails.
        before = mark(middle_end)
        middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", {"productId": J9, "id": 21, "commandId": "unlock"})
        answer = wait_frame(middle_end, lambda f: f.type == "COMMAND_PRODUCT", after=before, what="its answer")
        assert answer.parameters["success"] is False, answer
    finally:
        echo()
    middle_end.send("VIRTUALPRODUCT", "SETTINGS_UPDATE", {"productId": J9, "channelId": 1, "settingId": 1, "value": "55"})
    wait_frame(middle_end, lambda f: setting_value(f, J9, 1, 1) == 55.0, after=refused_from,
               what="SETTINGS_UPDATE with 55")
    assert [setting_value(f, J9, 1, 1) for f in middle_end.received()[refused_from:]
            if setting_value(f, J9, 1, 1) is not None] == [55.0]
