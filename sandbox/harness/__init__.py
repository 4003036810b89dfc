"""Sandbox in which black-box tests and the demo run the real programs (see sandbox/README.md)."""

from .api import (EXTENSION_DIR, PIPE, FakeCall, IsolationError, Process, Ready, Sandbox, SandboxError,
                  SandboxUnavailable, ServiceError, ServiceSpec, WaitTimeout, processes_in_namespace,
                  unavailable_reason)
from .board import BoardTree
from .logcapture import SyslogLine

__all__ = ["EXTENSION_DIR", "PIPE", "BoardTree", "FakeCall", "IsolationError", "Process", "Ready", "Sandbox",
           "SandboxError", "SandboxUnavailable", "ServiceError", "ServiceSpec", "SyslogLine", "WaitTimeout",
           "processes_in_namespace", "unavailable_reason"]
