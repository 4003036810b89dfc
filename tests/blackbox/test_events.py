"""Alarms end to end: the real backend, Modbus driver and configurable product on the
board stand-in's line, with events in the database. A threshold alarm on a meter's
value reaches the middle end as "EVENT"/"ALARM" occurrences; a silent slave raises the
bus time-out alarm 1002, cleared when it answers; bad answers turn the Modbus LED red
blinking, good ones green again.

Database fixture sandbox/fixtures/modbus-products.json, reduced to the configurable
product MY_METER on slave 7 (service 5: register 110, resolution 0.01).
"""

import copy
import json
import os
import time

from sandbox.harness.waiting import wait_until

from rig import LINE_FIXTURES, ModbusLine, alarm_occurrences, database, led_states, mark, wait_alarm

BASE = "modbus-products.json"
MY_METER = 2
SLAVE = 7
BUS_ALARM = 1002
# The network management looks at the bus every 10 s.
PASS = 10


def line_fixture():
    with open(os.path.join(LINE_FIXTURES, BASE)) as source:
        slaves = json.load(source)["slaves"]
    return {"slaves": [slave for slave in slaves if slave["address"] == SLAVE]}


def threshold_event(event_id, alarm, warning, hysteresis, delay=60, priority=2):
    return {"_id": event_id, "type": 4, "scope": 1, "activated": True,
            "config": {"priority": priority, "alarmType": 4,
                       "systemData": {"productId": MY_METER, "channelId": 1, "serviceId": 5},
                       "settings": {"alarmHighThreshold": alarm, "warningHighThreshold": warning,
                                    "highHysteresis": hysteresis, "delay": delay}}}


def meter_database(events, services=(5,), timeout=0.5):
    content = database(base=BASE)
    collections = content["collections"]
    meter = next(p for p in collections["VirtualProducts"] if p["_id"] == MY_METER)
    collections["VirtualProducts"] = [dict(meter, services=[{"channelId": 1, "serviceId": s} for s in services],
                                           settings=[])]
    collections["FieldbusCatalog"][0]["settings"]["timeout"] = timeout
    collections["EventsConfiguration"] = events
    return content


def check_occurrence(occurrence, event_id, status, priority, value, scope=1):
    time_sent = occurrence.pop("OccurrenceTime")
    assert isinstance(time_sent, int) and abs(time_sent - time.time()) < 60, time_sent
    assert occurrence == {"EventId": event_id, "Scope": scope, "Priority": priority, "Type": 4,
                          "AlarmStatus": status, "Value": [value]}


def test_a_threshold_crossed_and_left_reaches_the_middle_end(rig):
    line = ModbusLine(rig, line_fixture())
    content = meter_database([threshold_event(21, alarm=60, warning=55, hysteresis=50)])
    rig.start_system(content)
    middle_end = rig.peer("middleend")
    rig.wait_log("virtual product created: MY_METER")

    # 49.98 lies below the return level: nothing. 65.00 is past the alarm level.
    line.command("set %d 110 6500" % SLAVE)
    check_occurrence(wait_alarm(middle_end, 21, 2), 21, status=2, priority=2, value=65.0)
    line.command("set %d 110 4500" % SLAVE)
    check_occurrence(wait_alarm(middle_end, 21, 1), 21, status=1, priority=2, value=45.0)
    assert [o["AlarmStatus"] for o in alarm_occurrences(middle_end, 21)] == [2, 1]

    # The middle end changes the event: rebuilt, it reports the value at once.
    changed = copy.deepcopy(content)
    changed["collections"]["EventsConfiguration"] = [threshold_event(21, alarm=40, warning=0, hysteresis=30,
                                                                     priority=5)]
    rig.load_database(changed)
    before = mark(middle_end)
    middle_end.send("EVENT", "UPDATE_EVENT", {"id": 21})
    check_occurrence(wait_alarm(middle_end, 21, 2, after=before), 21, status=2, priority=5, value=45.0)
    assert rig.power_fail() == 0
    assert not [text for text in rig.log_texts() if text.startswith(("[error]", "[fatal]"))]


def test_a_silent_slave_raises_the_bus_alarm_and_bad_frames_the_led(rig):
    # Silent from the start, with the shortest answer time-out the driver takes (a
    # quarter of a second): past 30 consecutive time-outs within one pass.
    fixture = line_fixture()
    fixture["slaves"][0]["silent"] = True
    line = ModbusLine(rig, fixture)
    rig.start_system(meter_database([], services=(1, 2, 5), timeout=0.25))
    middle_end, controller = rig.peer("middleend"), rig.peer("controller")

    check_occurrence(wait_alarm(middle_end, BUS_ALARM, 2, timeout=3 * PASS), BUS_ALARM, status=2, priority=4,
                     value=SLAVE, scope=3)
    # Time-outs do not count as errors on the LED: green blinking, after off at start.
    wait_until(lambda: led_states(controller) == [0, 4], 2 * PASS, lambda: "off, then green: %s"
               % led_states(controller))

    # Answers with a bad checksum: no time-out any more, so the alarm clears, but the
    # error ratio turns the LED red blinking; good answers bring it back to green.
    line.command("silent %d 0" % SLAVE)
    line.command("badcrc %d 1" % SLAVE)
    check_occurrence(wait_alarm(middle_end, BUS_ALARM, 1, timeout=3 * PASS), BUS_ALARM, status=1, priority=4,
                     value=SLAVE, scope=3)
    wait_until(lambda: led_states(controller)[-1] == 2, 3 * PASS, lambda: "red blinking: %s" % led_states(controller))
    line.command("badcrc %d 0" % SLAVE)
    wait_until(lambda: led_states(controller)[-1] == 4, 3 * PASS, lambda: "green again: %s" % led_states(controller))

    # Stopping turns the LED off: the last state the controller hears.
    assert rig.power_fail() == 0
    wait_until(lambda: led_states(controller)[-1] == 0, 5, lambda: "the LED off: %s" % led_states(controller))
    assert led_states(controller) == [0, 4, 2, 4, 0]
    assert [o["AlarmStatus"] for o in alarm_occurrences(middle_end, BUS_ALARM)] == [2, 1]
