"""The version query and the usage text: nothing is started, so these run
on the target build too."""
from obharness import run

USAGE = (b"Usage: ferryd [-h] [-i|-d|-D] [-c <filename>|-n] [-p <portnum>] [-k]\n"
         b"-h print this help\n-i (default) run from inetd\n"
         b"-d daemon mode: fork() and run in TCP listen mode\n"
         b"-D run in TCP listen mode, but don't pre-fork()\n"
         b"-c read the config file named \"filename\" instead of /var/ferryd.conf\n"
         b"-n no config file, use defaults\n-p set the listened port of ftp server\n"
         b"-k check directory.\n")


def test_version_and_usage():
    r = run("ferryd", ["zplv"])
    assert (r.returncode, r.stdout) == (0, b"\r\nTorvane7 FERRYD <ferryd> V1.00.\n")
    r = run("ferryd", ["-h"], argv0="ferryd")
    assert (r.returncode, r.stdout) == (0, USAGE)
