import os
import sys

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "..")))

from sandbox.harness.pytest_plugin import *  # noqa: E402,F401,F403
