"""Checks of the MongoDB stand-in with pymongo, a second independent client."""

import os
import sys

import pymongo
import pytest
from bson.int64 import Int64
from pymongo.errors import OperationFailure

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mongo_standin  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def fixture(name):
    return os.path.join(FIXTURES, name)


@pytest.fixture
def stand_in():
    server = mongo_standin.StandIn(fixture("middleenddb.json"), "127.0.0.1", 0)
    server.start()
    yield server
    server.stop()


@pytest.fixture
def database(stand_in):
    client = pymongo.MongoClient("127.0.0.1", stand_in.port, serverSelectionTimeoutMS=10000)
    yield client["MiddleEndDb"]
    client.close()


def test_keeps_the_bson_types_of_the_fixture(database):
    serial = database.FieldbusCatalog.find_one({"_id": 1})
    assert type(serial["settings"]["baudRate"]) is int
    assert type(serial["settings"]["timeout"]) is float
    assert serial["settings"]["debug"] is False
    meter = database.ProductsCatalog.find_one({"_id": 1})
    services = meter["fieldbus"]["SERIALBUS"]["channels"][0]["services"]
    assert type(services[2]["valueIfNotAvail"]) is float
    assert services[1]["valueIfNotAvail"] == "2147483647"


def test_answers_the_queries_of_the_reader(database):
    assert [d["_id"] for d in database.FieldbusCatalog.find({})] == [1, 2]
    assert [d["name"] for d in database.ProductsCatalog.find({"type": "product"})] == ["CUSTOM_SERIALBUS", "TICKCOUNTER"]
    assert [d["_id"] for d in database.EventsConfiguration.find({"scope": 1})] == [1, 2, 4]
    assert database.EventsConfiguration.find_one({"_id": 3, "scope": 1}) is None
    assert database.EventsConfiguration.find_one({"_id": 4, "scope": 1})["config"]["alarmType"] == 3
    assert list(database.Missing.find({})) == []


def test_numbers_match_across_types_but_not_booleans():
    assert mongo_standin.matches({"_id": 1}, {"_id": Int64(1)})
    assert mongo_standin.matches({"_id": 1}, {"_id": 1.0})
    assert not mongo_standin.matches({"_id": 1}, {"_id": True})
    assert not mongo_standin.matches({"_id": "1"}, {"_id": 1})
    assert mongo_standin.matches({"modules": "core"}, {"modules": ["core", "event"]})


def test_sorted_queries_and_small_batches(database):
    ids = [d["_id"] for d in database.VirtualProducts.find({}).sort("_id", pymongo.DESCENDING)]
    assert ids == [12, 11, 10]
    assert [d["_id"] for d in database.EventsConfiguration.find({}).batch_size(2)] == [1, 2, 3, 4]


def test_error_replies_on_demand(stand_in, database):
    stand_in.fail("ProductsCatalog", "simulated failure")
    with pytest.raises(OperationFailure, match="simulated failure"):
        list(database.ProductsCatalog.find({}))
    assert database.FieldbusCatalog.find_one({"_id": 2})["name"] == "ONBOARDIO"
    stand_in.heal()
    assert len(list(database.ProductsCatalog.find({}))) == 3


def test_failures_from_the_fixture_and_reload(stand_in, database, tmp_path):
    other = tmp_path / "other.json"
    other.write_text('{"collections": {"FieldbusCatalog": [{"_id": {"$numberLong": "7"}, "name": "X"}]},'
                     ' "failures": {"VirtualProducts": "down"}}')
    stand_in.load(str(other))
    document = database.FieldbusCatalog.find_one({"_id": 7})
    assert isinstance(document["_id"], Int64)
    with pytest.raises(OperationFailure, match="down"):
        database.VirtualProducts.find_one({})


def test_bad_fixture_is_refused(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text('{"collections": {"FieldbusCatalog": {"_id": 1}}}')
    with pytest.raises(mongo_standin.FixtureError):
        mongo_standin.load_fixture(str(broken))


def test_every_fixture_file_loads():
    for name in sorted(os.listdir(FIXTURES)):
        if name.endswith(".json"):
            mongo_standin.load_fixture(fixture(name))
