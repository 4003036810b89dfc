"""The door of a program's bound link, for the controller (its backend link) and the backend (the
maintenance shell's link): one connection past the handshake at a time; every other refused for
now, never for good; frames of any connection but the one that asked never taken for it; a silent
connection let in dropped once another waits, its process then behind the others; storms bounded.
Driven from other processes (door.py); each test prints its figures."""

import os

import pytest

import door


# Rounds of the series are multiplied by this (measuring by hand: more rounds).
ROUNDS = int(os.environ.get("TARVO_DOOR_ROUNDS", "1"))


@pytest.fixture(params=["controller", "backend"])
def target(request, controller_rig, rig):
    """A started program with its bound link, and (nofile) a way to start it with other limits."""
    if request.param == "controller":
        return door.ControllerDoor(controller_rig())
    return door.BackendDoor(rig)


def test_a_restarted_peer_is_accepted_once_the_old_one_is_gone(target):
    """The old process holds the link, the new one connects and is refused for now; the old one
    is killed 2 s later: the new one is accepted within 1.5 s and its first request answered."""
    target.start()
    figures = door.restarted_peer(target, rounds=3 * ROUNDS)
    print("%s: restarted peer accepted / answered after the old one died (s): %s" % (target.name, figures))
    for accepted, answered in figures:
        assert accepted is not None and accepted < 1.5
        assert answered is not None and answered < 2.5


def test_a_newcomer_that_never_asked_is_never_obeyed(target):
    """The held client is killed; at once a newcomer of another process sends what it wants
    without asking: it is never answered or obeyed, and the next authenticated client gets nothing
    it did not ask for."""
    target.start()
    figures = door.newcomer_after_the_held_client_died(target, rounds=10 * ROUNDS)
    print("%s: newcomer answered, relay switched, answers the next client did not ask for: %s"
          % (target.name, figures))
    print("%s: rounds with the newcomer obeyed or answered: %d of %d"
          % (target.name, sum(1 for figure in figures if figure != (False, False, 0)), len(figures)))
    assert all(figure == (False, False, 0) for figure in figures), figures


def test_forty_newcomers_at_once_cost_the_held_client_nothing(target):
    """40 newcomers of four processes connect at once and ask while the held client asks every
    100 ms: every request is answered, no "RESET", descriptors back."""
    target.start()
    sent, answered, resets, before, after = door.crowd_beside_the_held_client(target)
    print("%s: 40 newcomers at once: %d of %d answered, %d RESETs, descriptors %d before, %d after"
          % (target.name, answered, sent, resets, before, after))
    assert sent > 10 and answered == sent
    assert resets == 0
    assert after <= before + 8


def test_a_silent_connection_does_not_keep_the_peer_out(target):
    """While no client is held, a ZeroMQ client that says nothing connects first: it is dropped
    once the real peer knocked, 1 s after it was let in, and then waits behind it: the real peer
    is served within 6 s."""
    target.start()
    figures = door.silent_connection_first(target, rounds=3 * ROUNDS)
    print("%s: the real peer served after (s): %s" % (target.name, figures))
    assert all(figure is not None and figure < 6 for figure in figures), figures


def test_a_silent_process_that_connects_again_at_once_does_not_keep_a_restarted_peer_out(target):
    """A process that never asks and connects again 1 ms after each close races a restarted peer:
    once dropped as silent it waits behind the peer, which is served within 6 s of its old
    process's death."""
    target.start()
    figures = door.racer_beside_a_restarted_peer(target, rounds=3 * ROUNDS)
    print("%s: the restarted peer served after (s), beside a racer: %s" % (target.name, figures))
    assert all(figure is not None and figure < 6 for figure in figures), figures


def test_after_a_reopen_the_held_client_is_served_before_a_silent_newcomer_for_long(target):
    """The endpoint is opened again (a storm of plain connections) while a silent newcomer keeps
    trying: the held client is served again every time, within 6 s (the silent one may be let in
    first, and is dropped 1 s after while the held client knocks; it then waits behind it)."""
    target.start()
    figures = door.reopened_beside_a_silent_newcomer(target, rounds=3 * ROUNDS)
    print("%s: the held client served again after the storm (s): %s" % (target.name, figures))
    assert all(figure is not None and figure < 6 for figure in figures), figures


def test_the_held_clients_own_process_cannot_flood_it(target):
    """The held client's own process opens and closes 9,000 sockets to the link while it asks
    every 100 ms: every request is answered and descriptors come back."""
    target.start()
    sent, answered, before, peak, after = door.own_process_sockets(target)
    print("%s: 9,000 sockets of the held client's process: %d of %d answered, descriptors %d before, %d at "
          "their peak, %d after" % (target.name, answered, sent, before, peak, after))
    assert sent > 10 and answered == sent
    assert after <= before + 8


def test_storms_at_an_open_file_limit_of_1024_leave_the_program_serving(target):
    """Six processes open 256 ZeroMQ connections each at once, the program's open-file limit 1,024
    (soft and hard): it does not end, and the held client is served again within 3 s of the storm's
    end, storm after storm."""
    door.raise_own_open_file_limit(4 * 6 * 256)
    target.start(nofile=(1024, 1024))
    held = door.accepted_client(target)
    try:
        figures = [door.heavy_storm(target, held) for _ in range(3 * ROUNDS)]
    finally:
        held.stop()
    print("%s: storms of 6 x 256 connections: (alive, held client served again after s): %s"
          % (target.name, figures))
    for alive, served in figures:
        assert alive
        assert served is not None and served < 3


def test_greetings_that_say_nothing_are_closed_at_once(target):
    """40 plain connections send ZeroMQ's greeting and then nothing while the held client asks
    (ZeroMQ asks the door once a greeting came: they are refused and closed at once, long before
    their handshake interval): no reopen, no "RESET", every request answered, descriptors back
    within 2 s of the last greeting."""
    target.start()
    reopened, resets, sent, answered, before, peak, back_after = door.silent_greetings(target)
    print("%s: 40 silent greetings: reopened %s, %d RESETs, %d of %d answered, descriptors %d before, %d at "
          "their peak, back %s s after the last" % (target.name, reopened, resets, answered, sent, before, peak,
                                                    back_after))
    assert not reopened
    assert resets == 0
    assert answered == sent
    assert back_after is not None and back_after < 2.0
