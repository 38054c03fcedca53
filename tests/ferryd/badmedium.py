"""A medium whose one file, "bad", can be opened but not read: every read
fails with an I/O error, as on a failing USB stick.

    badmedium.py MOUNTPOINT      (runs until unmounted or killed)
"""
import errno
import stat
import sys
import time

import fusepy

SIZE = 200000


class BadMedium(fusepy.Operations):
    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2,
                    "st_atime": now, "st_mtime": now, "st_ctime": now}
        if path == "/bad":
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": SIZE,
                    "st_atime": now, "st_mtime": now, "st_ctime": now}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "bad"]

    def open(self, path, flags):
        if path != "/bad":
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        raise fusepy.FuseOSError(errno.EIO)


if __name__ == "__main__":
    fusepy.FUSE(BadMedium(), sys.argv[1], foreground=True, nothreads=True,
                allow_other=True, fsname="badmedium")
