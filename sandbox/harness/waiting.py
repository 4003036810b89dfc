"""The one way the sandbox, the peers and the tests wait for something.

    wait_until(lambda: find_line(), 10, "the start line")
    wait_until(lambda: peer.got(x), 5, lambda: "PING_ACK; received: %s" % peer.received())

Imports nothing of the sandbox, so programs that run alone (the peers, the fake
commands) use it too.
"""

import time

POLL = 0.02


class WaitTimeout(AssertionError):
    """Something awaited did not come in time. Its text says what was awaited and what was seen last."""


def wait_until(predicate, timeout, describe, interval=POLL, condition=None, error=WaitTimeout):
    """Calls predicate until it gives a true value, and returns that value.

    After `timeout` seconds raises `error` with `describe`: a text naming what was awaited, or a
    function called then, so that it can also say what was seen last. Polls every `interval`
    seconds, starting faster; with `condition` (a threading.Condition the caller holds, notified
    on every change) it waits on the condition instead of sleeping.
    """
    deadline = time.monotonic() + timeout
    delay = min(interval, 0.002)
    while True:
        result = predicate()
        if result:
            return result
        left = deadline - time.monotonic()
        if left <= 0:
            text = describe() if callable(describe) else describe
            raise error("waited %.1f s for %s" % (timeout, text))
        if condition is not None:
            condition.wait(min(left, interval))
        else:
            time.sleep(min(left, delay))
            delay = min(delay * 2, interval)
