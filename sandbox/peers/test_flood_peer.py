"""The flooding peer against itself: frames of exactly the size asked, the handshake on
both sides, a flood that the reader receives and an answer waited for behind it."""

import json

import pytest

from flood_peer import FloodPeer, flood_frame


@pytest.mark.parametrize("size", [64, 16384, 262144])
def test_frames_have_exactly_the_size_asked(size):
    assert len(flood_frame(size, "junk")) == size
    assert len(flood_frame(size, "oversize")) == size + 1
    empties = flood_frame(size, "empties")
    assert len(empties) == size
    message = json.loads(empties)
    assert (message["id"], message["type"]) == ("FLOOD", "FLOOD")
    assert message["parameters"]["v"] and all(value == {} for value in message["parameters"]["v"])


def test_a_flood_reaches_the_peer_and_an_answer_is_still_seen(folder):
    endpoint = "ipc://%s/flood.ipc" % folder
    with FloodPeer(endpoint, bind=True, handshake="server", name="server") as server, \
            FloodPeer(endpoint, bind=False, handshake="client", name="client") as client:
        assert client.wait_authenticated(10) is not None
        assert server.wait_authenticated(10) is not None
        mark = server.mark()
        client.flood(flood_frame(1024, "empties"))
        assert server.wait_for("FLOOD", "FLOOD", timeout=10, after=mark) is not None
        mark = client.mark()
        server.send_message("SUPERVISION", "PING")
        assert client.wait_for("SUPERVISION", "PING", timeout=10, after=mark) is not None
        client.flood(None)
        assert client.flood_sent > 0
