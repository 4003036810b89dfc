"""Parsing of the frames that syslog(3) and logger(1) send to /dev/log."""

import dataclasses
import re

_PRI = re.compile(r"<(\d{1,3})>")
# BSD form written by glibc: "Mmm dd hh:mm:ss " then "ident[pid]: " or "ident: "
_BSD_TIME = re.compile(r"([A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2}) ")
_TAG = re.compile(r"([^\s\[\]:]{1,64})(?:\[(\d+)\])?: ?")
# RFC 5424: "1 TIMESTAMP HOST APP PROCID MSGID SD [MSG]" (structured data kept in the text)
_RFC5424 = re.compile(r"1 (\S+) (\S+) (\S+) (\S+) (\S+) (-|\[.*?\])(?: (.*))?$", re.S)

SEVERITY_NAMES = ("emerg", "alert", "crit", "err", "warning", "notice", "info", "debug")


@dataclasses.dataclass(frozen=True)
class SyslogLine:
    """One captured line. `priority` is the severity (0 emerg .. 7 debug), as given to syslog()."""
    seq: int
    priority: int
    facility: int
    ident: str
    pid: int
    text: str
    timestamp: str
    received: float

    def __str__(self):
        return "<%d> %s[%s]: %s" % (self.priority, self.ident, self.pid, self.text)


def parse_frame(frame):
    """Split one datagram into priority, facility, timestamp, ident, pid and text.

    A frame without a valid "<N>" header is kept whole as the text, at priority 5 (user.notice),
    which is what syslogd does too.
    """
    text = frame.decode("utf-8", "replace") if isinstance(frame, (bytes, bytearray)) else frame
    text = text.rstrip("\0\n")
    pri = 13
    m = _PRI.match(text)
    if m and int(m.group(1)) < 192:
        pri = int(m.group(1))
        text = text[m.end():]
    timestamp, ident, pid = "", "", 0
    m = _RFC5424.match(text)
    if m:
        timestamp, ident = m.group(1), m.group(3)
        pid = int(m.group(4)) if m.group(4).isdigit() else 0
        sd = "" if m.group(6) == "-" else m.group(6) + " "
        text = sd + (m.group(7) or "")
        if text.startswith("\ufeff"):
            text = text[1:]
        ident = "" if ident == "-" else ident
    else:
        m = _BSD_TIME.match(text)
        if m:
            timestamp = m.group(1)
            text = text[m.end():]
        m = _TAG.match(text)
        if m:
            ident = m.group(1)
            pid = int(m.group(2)) if m.group(2) else 0
            text = text[m.end():]
    return {"pri": pri, "priority": pri & 7, "facility": pri >> 3, "timestamp": timestamp,
            "ident": ident, "pid": pid, "text": text}


def line_from_record(record):
    return SyslogLine(seq=record["seq"], priority=record["priority"], facility=record["facility"],
                      ident=record["ident"], pid=record["pid"], text=record["text"],
                      timestamp=record["timestamp"], received=record["received"])
