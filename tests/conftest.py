import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))


def pytest_sessionfinish(session, exitstatus):
    # Under the emulator every test of a namespace-only file is deselected on
    # purpose (-m "not native_only"); that is not a failure of the file.
    import pytest
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and session.config.getoption("-m"):
        session.exitstatus = pytest.ExitCode.OK
