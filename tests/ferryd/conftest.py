import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from ftpworld import World  # noqa: E402


@pytest.fixture(scope="module")
def world():
    w = World()
    try:
        yield w
    finally:
        w.close()


@pytest.fixture
def srv(world):
    """The world with a fresh daemon after the test."""
    yield world
    world.stop()
