import pytest


def pytest_sessionfinish(session, exitstatus):
    # Under the emulator every test of the namespace file is deselected on
    # purpose (-m "not native_only"); that is not a failure of the file.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and session.config.getoption("-m"):
        session.exitstatus = pytest.ExitCode.OK
