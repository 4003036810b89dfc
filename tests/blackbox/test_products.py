"""The product side of the real backend, seen from its peers: virtual products
built from the catalogue at start-up, catalogue and virtual-product changes from
the middle end, starting values from the historian (fixture products.json, test
plug-ins libTESTBUS, libTESTPRODUCT and libTESTCOUNTER)."""

import copy

from ipc_peer import wire_text
from rig import database, mark, wait_frame

BASE = "products.json"


def items(frame, product_id, key="data"):
    """The items of one product in a "VIRTUALPRODUCT" data message."""
    for product in frame.parameters.get("products", []):
        if product.get("productId") == product_id:
            return product.get(key, [])
    return []


def item(frame, product_id, channel, service):
    for entry in items(frame, product_id):
        if entry.get("channelId") == channel and entry.get("serviceId") == service:
            return entry
    return None


def data_update(product_id, channel=1, service=1, value=None, status=1):
    """Predicate: a "DATA_UPDATE" carrying that measurement with that value."""
    def matches(frame):
        if not frame.matches("VIRTUALPRODUCT", "DATA_UPDATE"):
            return False
        entry = item(frame, product_id, channel, service)
        return entry is not None and entry["status"] == status and (value is None or entry["value"] == value)
    return matches


def data_delete(product_id):
    return lambda f: f.matches("VIRTUALPRODUCT", "DATA_DELETE") and bool(items(f, product_id))


def answers(peer, after):
    """What the peer received from index `after` on, but the handshake and the
    change watcher's setting messages."""
    return [f for f in peer.received()[after:] if f.id != "AUTHORIZATION" and f.type != "SETTINGS_UPDATE"]


def with_changes(catalogue=(), virtual_products=()):
    """The base database plus catalogue products and virtual products (replacing same ids)."""
    content = database(base=BASE)
    collections = content["collections"]
    for key, added in (("ProductsCatalog", catalogue), ("VirtualProducts", virtual_products)):
        ids = {record["_id"] for record in added}
        collections[key] = [r for r in collections[key] if r["_id"] not in ids] + list(added)
    return content


def catalogue_product(record_id, name, product_type):
    record = copy.deepcopy(next(r for r in database(base=BASE)["collections"]["ProductsCatalog"] if r["_id"] == 1))
    record.update({"_id": record_id, "name": name, "type": product_type})
    return record


def virtual_product(record_id, product_type, address, services=((1, 1),), activated=True):
    return {"_id": record_id, "activated": activated, "type": product_type, "activeComm": "TESTBUS",
            "commStatus": 1, "commSettings": {"TESTBUS": {"address": address}},
            "services": [{"channelId": c, "serviceId": s} for c, s in services], "settings": []}


def test_start_up_creates_the_products_and_asks_the_historian_for_starting_values(running_rig):
    rig = running_rig(database(base=BASE))
    historian = rig.peer("historian")
    rig.wait_log("Virtual product 10 created")
    rig.wait_log("Virtual product 12 created")
    rig.peer("controller").wait_for("SUPERVISION", "START_ACK")

    # The counter's measurement waits for its start: the historian is asked.
    request = historian.wait_for("VIRTUALPRODUCT", "DATA_INIT")
    assert request.text == ('{"id":"VIRTUALPRODUCT","parameters":{"products":[{"productId":12,'
                            '"services":[{"channelId":1,"serviceId":1}]}]},"type":"DATA_INIT"}')
    # The other product measures from the start: the test bus answers its register
    # address, 300 times the resolution 0.5.
    wait_frame(historian, data_update(10, value=150), what="DATA_UPDATE of product 10")
    # Its monitored setting reaches the middle end.
    wait_frame(rig.peer("middleend"), lambda f: f.type == "SETTINGS_UPDATE" and items(f, 10), what="SETTINGS_UPDATE")

    assert rig.power_fail() == 0
    rig.wait_log("[info] Application stopped")


def test_the_historians_answer_sets_the_starting_values(running_rig):
    rig = running_rig(database(base=BASE))
    historian = rig.peer("historian")
    historian.wait_for("VIRTUALPRODUCT", "DATA_INIT")
    answer = {"products": [{"productId": 12, "channelId": 1, "serviceId": 1, "value": 1000, "status": 1}]}

    # Only the historian's link may set starting values.
    rig.peer("middleend").send("VIRTUALPRODUCT", "DATA_INIT", answer)
    rig.wait_log("Message 'VIRTUALPRODUCT'/'DATA_INIT' from actor 3 dropped: accepted only from the historian")
    before = mark(historian)
    historian.send("VIRTUALPRODUCT", "DATA_INIT", answer)
    wait_frame(historian, data_update(12, value=1150), after=before, what="DATA_UPDATE of 1000 + 150")
    # Until its start came, the counter published nothing valid.
    assert not [f for f in historian.received()[:before] if data_update(12)(f)]


def test_catalogue_add_and_update_are_answered_accepted_or_rejected(running_rig):
    rig = running_rig(database(base=BASE))
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    rig.load_database(with_changes(
        catalogue=[catalogue_product(4, "NEWPRODUCT", "TESTPRODUCT"),  # libTESTPRODUCT.so again
                   catalogue_product(5, "NOLIB", "product")],          # libNOLIB.so: none
        virtual_products=[virtual_product(14, "NEWPRODUCT", 9)]))

    for msg_type, record_id, expected in [
        ("ADD", 4, "ACCEPTED"),
        ("ADD", 5, "REJECTED"),
        ("UPDATE", 1, "ACCEPTED"),
        ("UPDATE", 5, "REJECTED"),
        ("ADD", 4, "REJECTED"),  # already in the catalogue
    ]:
        before = mark(middle_end)
        middle_end.send("PRODUCTCATALOG", msg_type, {"id": record_id})
        answer = wait_frame(middle_end, lambda f: f.id == "PRODUCTCATALOG", after=before,
                            what="answer to %s %d" % (msg_type, record_id))
        assert answer.text == '{"id":"PRODUCTCATALOG","parameters":{"id":%d},"type":"%s"}' % (record_id, expected)

    # The added type's virtual product was created after the answer and measures.
    rig.wait_log("Virtual product 14 created")
    wait_frame(historian, data_update(14, value=150), what="DATA_UPDATE of product 14")
    # The updated type's product was rebuilt from the reloaded plug-in.
    rig.wait_log("Virtual product 10 of type TESTPRODUCT deleted before its plug-in is unloaded")
    rig.wait_log("Error occured during load product (5) plugin")

    # DELETE is never answered: the next answer is the one of the message after it.
    before, before_historian = mark(middle_end), mark(historian)
    middle_end.send("PRODUCTCATALOG", "DELETE", {"id": 3})
    middle_end.send("PRODUCTCATALOG", "ADD", {"id": 5})
    wait_frame(middle_end, lambda f: f.id == "PRODUCTCATALOG", after=before, what="answer after DELETE")
    assert [f.text for f in answers(middle_end, before)] == [
        '{"id":"PRODUCTCATALOG","parameters":{"id":5},"type":"REJECTED"}']
    # Nothing runs on the deleted catalogue product's code any more.
    wait_frame(historian, data_delete(12), after=before_historian, what="DATA_DELETE of product 12")
    assert rig.backend.poll() is None


def test_virtual_product_changes_are_not_answered_but_followed_by_data(running_rig):
    rig = running_rig(database(base=BASE))
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    wait_frame(historian, data_update(10), what="first DATA_UPDATE")
    first = mark(middle_end)

    rig.load_database(with_changes(virtual_products=[virtual_product(15, "TESTPRODUCT", 9)]))
    before = mark(historian)
    middle_end.send("VIRTUALPRODUCT", "ADD", {"id": 15})
    wait_frame(historian, data_update(15, value=150), after=before, what="DATA_UPDATE of the added product")

    rig.load_database(with_changes(virtual_products=[virtual_product(15, "TESTPRODUCT", 9, ((1, 1), (1, 2)))]))
    before = mark(historian)
    middle_end.send("VIRTUALPRODUCT", "UPDATE", {"id": 15})
    wait_frame(historian, data_update(15, service=2, value=302), after=before, what="DATA_UPDATE of the added service")

    before = mark(historian)
    middle_end.send("VIRTUALPRODUCT", "DELETE", {"id": 15})
    deleted = wait_frame(historian, data_delete(15), after=before, what="DATA_DELETE")
    assert sorted((d["channelId"], d["serviceId"]) for d in items(deleted, 15)) == [(1, 1), (1, 2)]

    # A deactivated record removes its product as well.
    rig.load_database(with_changes(virtual_products=[virtual_product(10, "TESTPRODUCT", 5, activated=False)]))
    before = mark(historian)
    middle_end.send("VIRTUALPRODUCT", "UPDATE", {"id": 10})
    wait_frame(historian, data_delete(10), after=before, what="DATA_DELETE of the deactivated product")

    # None of these was answered (a catalogue answer closes the check).
    middle_end.send("PRODUCTCATALOG", "ADD", {"id": 99})
    wait_frame(middle_end, lambda f: f.id == "PRODUCTCATALOG", after=first, what="catalogue answer")
    assert [f.type for f in answers(middle_end, first)] == ["REJECTED"]


def test_a_reset_of_the_middle_end_link_sends_every_value_again(running_rig):
    rig = running_rig(database(base=BASE))
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    wait_frame(middle_end, lambda f: f.type == "SETTINGS_UPDATE" and items(f, 10), what="first SETTINGS_UPDATE")
    wait_frame(historian, data_update(10, value=150), what="first DATA_UPDATE")
    before_me, before_hi = mark(middle_end), mark(historian)
    middle_end.send("AUTHORIZATION", "RESET")
    rig.wait_log("Reload cache!")
    wait_frame(middle_end, lambda f: f.type == "SETTINGS_UPDATE" and items(f, 10), after=before_me,
               what="SETTINGS_UPDATE again")
    wait_frame(historian, data_update(10, value=150), after=before_hi, what="DATA_UPDATE again")


def test_malformed_messages_are_survived(running_rig):
    rig = running_rig(database(base=BASE))
    middle_end, historian = rig.peer("middleend"), rig.peer("historian")
    historian.wait_for("VIRTUALPRODUCT", "DATA_INIT")
    before = mark(middle_end)
    middle_end.send_raw("{not json")
    middle_end.send("PRODUCTCATALOG", "ADD", {"id": [1]})
    middle_end.send("PRODUCTCATALOG", "UPDATE", {"id": "1"})
    middle_end.send("VIRTUALPRODUCT", "ADD", {"id": "x"})
    middle_end.send("VIRTUALPRODUCT", "SETTINGS_UPDATE", {"productId": 10, "channelId": 1, "settingId": 11, "value": 4})
    middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", {"productId": "10", "id": 7, "commandId": "reset"})
    historian.send("VIRTUALPRODUCT", "DATA_INIT", {"products": "all"})
    historian.send("VIRTUALPRODUCT", "DATA_INIT", {"products": [{"productId": [], "status": None}, 3]})
    # More elements than a 16-bit index counts; the last one still applies.
    historian.send_raw(wire_text("VIRTUALPRODUCT", "DATA_INIT", {"products": [0] * 70000 + [
        {"productId": 12, "channelId": 1, "serviceId": 1, "value": 40, "status": 1}]}))

    wait_frame(historian, data_update(12, value=190), what="DATA_UPDATE of 40 + 150")
    rig.wait_log("Message 'VIRTUALPRODUCT'/'ADD' from actor 3 dropped: get_value< integer > called on string Value")
    rig.wait_log("Message 'PRODUCTCATALOG'/'ADD' from actor 3 dropped: get_value< integer > called on Array Value")
    rig.wait_log("Missing parameters 'productId' or 'channelId' or 'settingId' or 'value'")
    rig.wait_log("Missing product parameters 'productId' or 'channelId' or 'serviceId' or 'value' or 'status'")

    # Still answering, the malformed command refused first.
    middle_end.send("VIRTUALPRODUCT", "COMMAND_PRODUCT", {"productId": 10, "id": 8, "commandId": "reset"})
    wait_frame(middle_end, lambda f: f.type == "COMMAND_PRODUCT" and f.parameters["message"].startswith("Unable"),
               after=before, what="command answer")
    assert [f.text for f in answers(middle_end, before)] == [
        '{"id":"VIRTUALPRODUCT","parameters":{"message":"Missing parameters \'productId\' or \'id\' or '
        '\'commandId\'","success":false},"type":"COMMAND_PRODUCT"}',
        '{"id":"VIRTUALPRODUCT","parameters":{"message":"Unable to start command reset on product 10",'
        '"success":false},"type":"COMMAND_PRODUCT"}',
    ]
    assert rig.backend.poll() is None
    assert rig.power_fail() == 0
