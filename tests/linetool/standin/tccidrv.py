"""Stand-in for the TC3162 DSL driver's control file, served through FUSE.

Usage: tccidrv.py MOUNTPOINT STATEDIR

MOUNTPOINT gets one file, "tcci_cmd".  Every open ... close of it is one
command, taken in a single write: its bytes go to STATEDIR/driver.log with a
line end added (the tool writes none).  A further write through the same open
is not part of the command: it is logged as a line of its own starting with
"EXTRA WRITE: " and gets no answer.  Before the command's write returns, its
answer is left in /tmp/linetool_result.txt, or /tmp/linetool_result_delt.txt
for "delt --status" and "delt --show".  Answers come from
STATEDIR/answers.json ({command text: answer}); a command with no entry gets
none.

STATEDIR/mode, read at every open, switches the behaviour:
  ok        the above (also when the file is missing)
  absent    tcci_cmd does not exist (ENOENT)
  eacces    open fails with EACCES
  noanswer  commands are taken, but no answer is written
  eio       open works, every write fails with EIO
"""
import errno
import json
import os
import stat
import sys
import threading

import fusepy

RESULT = "/tmp/linetool_result.txt"
RESULT_DELT = "/tmp/linetool_result_delt.txt"
NAME = "/tcci_cmd"


class Driver(fusepy.Operations):
    use_ns = True

    def __init__(self, statedir):
        self.statedir = statedir
        self.lock = threading.Lock()
        self.pending = {}  # fh -> the writes made through it
        self.next_fh = 1

    def _state(self, name, default=""):
        try:
            with open(os.path.join(self.statedir, name)) as f:
                return f.read().strip() or default
        except FileNotFoundError:
            return default

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
        if path == NAME and self._state("mode", "ok") != "absent":
            return {"st_mode": stat.S_IFREG | 0o200, "st_nlink": 1, "st_size": 0}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        names = [".", ".."]
        if self._state("mode", "ok") != "absent":
            names.append(NAME[1:])
        return names

    def open(self, path, flags):
        mode = self._state("mode", "ok")
        if path != NAME or mode == "absent":
            raise fusepy.FuseOSError(errno.ENOENT)
        if mode == "eacces":
            raise fusepy.FuseOSError(errno.EACCES)
        with self.lock:
            fh = self.next_fh
            self.next_fh += 1
            self.pending[fh] = []
        return fh

    def truncate(self, path, length, fh=None):
        return 0

    def write(self, path, data, offset, fh):
        mode = self._state("mode", "ok")
        if mode == "eio":
            raise fusepy.FuseOSError(errno.EIO)
        with self.lock:
            writes = self.pending.setdefault(fh, [])
            writes.append(bytes(data))
            first = len(writes) == 1
        if first and mode != "noanswer":
            self._answer(data.decode("utf-8", "replace"))
        return len(data)

    def _answer(self, command):
        with open(os.path.join(self.statedir, "answers.json")) as f:
            answers = json.load(f)
        if command not in answers:
            return
        words = command.split()
        delt = words[1:3] in (["delt", "--status"], ["delt", "--show"])
        with open(RESULT_DELT if delt else RESULT, "w") as f:
            f.write(answers[command])

    def _journal(self, fh):
        with self.lock:
            writes = self.pending.pop(fh, None)
        if writes is not None:
            lines = writes[:1] or [b""]
            lines += [b"EXTRA WRITE: " + w for w in writes[1:]]
            with open(os.path.join(self.statedir, "driver.log"), "ab") as f:
                f.write(b"".join(line + b"\n" for line in lines))

    # close() waits for flush, not for release: journal there.
    def flush(self, path, fh):
        self._journal(fh)
        return 0

    def release(self, path, fh):
        self._journal(fh)
        return 0


def main():
    mountpoint, statedir = sys.argv[1], sys.argv[2]
    fusepy.FUSE(Driver(statedir), mountpoint, foreground=True, nothreads=True,
                fsname="tcci", direct_io=True)


if __name__ == "__main__":
    main()
