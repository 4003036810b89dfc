"""pytest fixtures for tests that run programs in the sandbox.

Import them in a conftest.py (after putting the repository root on sys.path):

    from sandbox.harness.pytest_plugin import *  # noqa: F401,F403

`sandbox` is a started Sandbox with default settings; `make_sandbox(**kwargs)` starts one with
other settings (several per test if needed). The build folder comes from TARVO_BUILD_DIR.
Where this machine cannot make a sandbox (not root, namespaces refused), the tests are skipped
with the reason. When a test fails, the tail of each of its sandboxes' syslog and fake-command
calls is added to the report.
"""

import os

import pytest

from .api import Sandbox, unavailable_reason

__all__ = ["make_sandbox", "sandbox", "pytest_runtest_makereport"]


def _require_sandbox():
    reason = unavailable_reason()
    if reason:
        pytest.skip("no sandbox on this machine: %s" % reason)


@pytest.fixture
def make_sandbox(tmp_path, request):
    _require_sandbox()
    made = []
    request.node._tarvo_sandboxes = made

    def make(**kwargs):
        kwargs.setdefault("workdir", tmp_path / ("sandbox-%d" % len(made)))
        kwargs.setdefault("build_dir", os.environ.get("TARVO_BUILD_DIR") or None)
        sb = Sandbox(**kwargs)
        made.append(sb)
        return sb.start()

    yield make
    for sb in reversed(made):
        sb.close()


@pytest.fixture
def sandbox(make_sandbox):
    return make_sandbox()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for sb in getattr(item, "_tarvo_sandboxes", ()):
        lines = sb.syslog_lines()[-40:]
        report.sections.append(("sandbox syslog (%s)" % sb.workdir, "\n".join(map(str, lines)) or "(none)"))
        calls = ["%s %s" % (c.path, " ".join(c.args)) for c in sb.commands()[-40:]]
        if calls:
            report.sections.append(("sandbox fake calls (%s)" % sb.workdir, "\n".join(calls)))
