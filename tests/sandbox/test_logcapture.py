"""Frames sent to /dev/log, as the sandbox splits them."""

import pytest

from sandbox.harness.logcapture import parse_frame


@pytest.mark.parametrize("frame, expected", [
    # glibc syslog(), with and without LOG_PID
    (b"<13>Dec 13 14:42:00 TarvoBackEnd: [info] Application starting...",
     (13, 5, 1, "Dec 13 14:42:00", "TarvoBackEnd", 0, "[info] Application starting...")),
    (b"<10>Jan  2 03:04:05 TarvoController[42]: [fatal] x: y",
     (10, 2, 1, "Jan  2 03:04:05", "TarvoController", 42, "[fatal] x: y")),
    # an empty message, trailing newline and NUL
    (b"<15>Dec 13 14:42:00 TarvoBackEnd: \n\0", (15, 7, 1, "Dec 13 14:42:00", "TarvoBackEnd", 0, "")),
    # no timestamp (Python's SysLogHandler)
    (b"<131>app: hello\0", (131, 3, 16, "", "app", 0, "hello")),
    # RFC 5424 (logger --rfc5424)
    (b"<12>1 2024-05-01T10:00:00.1+00:00 host tag 77 - - text here",
     (12, 4, 1, "2024-05-01T10:00:00.1+00:00", "tag", 77, "text here")),
    # no header at all: kept whole, as user.notice
    (b"just text", (13, 5, 1, "", "", 0, "just text")),
    (b"<999>Dec 13 14:42:00 x: y", (13, 5, 1, "", "", 0, "<999>Dec 13 14:42:00 x: y")),
    # bad UTF-8 does not stop the capture
    (b"<14>Dec 13 14:42:00 a: \xff", (14, 6, 1, "Dec 13 14:42:00", "a", 0, "\ufffd")),
])
def test_parse_frame(frame, expected):
    r = parse_frame(frame)
    assert (r["pri"], r["priority"], r["facility"], r["timestamp"], r["ident"], r["pid"], r["text"]) == expected
