import os
import sys

sys.path.insert(0, os.path.abspath(os.path.dirname(__file__)))
sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))

import pytest  # noqa: E402

from sandbox.harness.pytest_plugin import *  # noqa: E402,F401,F403
from rig import BackendRig, ControllerRig, controller_board  # noqa: E402


@pytest.fixture
def rig(make_sandbox):
    """A sandbox with the build's and the test plug-ins in the extension folder."""
    from rig import extensions

    sb = make_sandbox(extensions=extensions())
    backend_rig = BackendRig(sb, sb.workdir)
    yield backend_rig
    backend_rig.close()


@pytest.fixture
def running_rig(rig):
    """Factory: running_rig(content) starts the database with that content (a dict,
    see rig.database()), the controller, middle-end and historian peers and the
    backend, and returns the rig once the backend started and every link is
    authenticated."""
    return rig.start_system


@pytest.fixture
def system(line_system, request):
    """The module's shared system (its line_system fixture), its logs in a failure's report."""
    request.node._tarvo_sandboxes = [line_system[0].sb]
    return line_system


@pytest.fixture
def controller_rig(make_sandbox):
    """Factory: controller_rig(board=None, init_scripts=None) makes a sandbox with the
    controller's board tree (rig.controller_board() by default) and those init scripts,
    and returns a ControllerRig on it (the controller not started yet)."""
    rigs = []

    def make(board=None, init_scripts=None):
        from rig import extensions

        sb = make_sandbox(extensions=extensions(), sys_tree=board or controller_board(),
                          init_scripts=init_scripts or {})
        rigs.append(ControllerRig(sb, sb.workdir))
        return rigs[-1]

    yield make
    for made in rigs:
        made.close()
