import os
import shutil
import tempfile

import pytest


@pytest.fixture
def folder():
    """A private folder for the peers' endpoints and records, removed afterwards."""
    path = tempfile.mkdtemp(prefix="tarvo-peer-")
    yield path
    shutil.rmtree(path, ignore_errors=True)
