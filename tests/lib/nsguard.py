"""Guard in front of commands that could touch the machine.

Usage: nsguard.py pid=INODE,mnt=INODE,... -- command ...

The inodes are those of the namespaces the test runner was started in.  The
command is run only when every named namespace of this process differs from
the runner's; otherwise the guard refuses with status 99.
"""
import os
import sys


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.stderr.write("nsguard: usage: nsguard.py NS=INODE,... -- command\n")
        return 99
    for item in filter(None, sys.argv[1].split(",")):
        ns, ino = item.split("=")
        here = os.stat(f"/proc/self/ns/{ns}").st_ino
        if here == int(ino):
            sys.stderr.write(f"nsguard: refusing: still in the machine's {ns} namespace\n")
            return 99
    if "pid" in sys.argv[1] and os.getpid() > 2:
        # the first process of a new pid namespace is pid 1 (python may be pid 1 or 2)
        sys.stderr.write("nsguard: refusing: not at the root of a new pid namespace\n")
        return 99
    os.execvp(sys.argv[3], sys.argv[3:])


if __name__ == "__main__":
    sys.exit(main())
