#!/usr/bin/python3
"""Small stand-in programs for the init tests, one file under several names
in the mini root (the name picks the part).  Each writes what it sees under
/out, the folder the test reads afterwards.

  rec WORD          appends WORD to /out/order
  hold NAME         records NAME and each SIGTERM it gets (which it ignores)
                    with the monotonic time in /out/hold, then sleeps
  dialmon           records every signal with the monotonic time in /out/sig
  stamp [FILE]      appends the monotonic time to /out/FILE (stamps) and exits
  later SECS ACTION after SECS seconds: reboot|halt|poweroff (our applets),
                    mark WORD (as rec), reload (drops the lines that name "gone" from
                    /etc/inittab, appends a respawn line and runs "init -q"), envdump, cpu
  sh                (through argv0shim) the stand-in of /bin/sh: records its arguments in
                    /out/sh.log; "-c 'exec CMD'" and "-c CMD" run the words
                    of CMD; as a login shell ("-..."), it greets, then
                    answers each line until "exit" or the end of its input
"""
import os
import signal
import subprocess
import sys
import time


def out(name, text):
    with open("/out/" + name, "a") as f:
        f.write(text)


def now():
    return "%.3f" % time.monotonic()


def fakesh(argv):
    out("sh.log", repr(argv) + "\n")
    if len(argv) >= 3 and argv[1] == "-c":
        words = argv[2].split()
        if words and words[0] == "exec":
            words = words[1:]
        os.execvp(words[0], words)
    if argv[0].startswith("-"):
        tty = os.ttyname(0) if os.isatty(0) else "-"
        os.write(1, f"fakesh {argv[0]} on {tty} pid {os.getpid()}\n".encode())
        for line in sys.stdin:
            if line.strip() == "exit":
                break
            os.write(1, f"ran: {line.strip()}\n".encode())
    sys.exit(0)


def main():
    if sys.argv[1:2] == ["--as"]:
        # started through argv0shim, with the vector exactly as given
        sys.argv = sys.argv[2:]
        fakesh(sys.argv)
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    if False:
        pass
    elif name == "rec":
        out("order", args[0] + "\n")
    elif name == "hold":
        signal.signal(signal.SIGTERM, lambda n, f: out("hold", f"{args[0]} TERM {now()}\n"))
        out("hold", f"{args[0]} started {now()}\n")
        while True:
            time.sleep(60)
    elif name == "dialmon":
        def note(n, f):
            out("sig", f"{signal.Signals(n).name} {now()}\n")
            if n == signal.SIGTERM:
                sys.exit(0)
        for s in (signal.SIGUSR1, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, note)
        out("sig", f"started {now()}\n")
        while True:
            time.sleep(60)
    elif name == "stamp":
        out(args[0] if args else "stamps", now() + "\n")
    elif name == "later":
        time.sleep(float(args[0]))
        what = args[1]
        if what in ("reboot", "halt", "poweroff"):
            os.execvp(what, [what])
        elif what == "reload":
            with open("/etc/inittab") as f:
                kept = [l for l in f if "gone" not in l]
            with open("/etc/inittab", "w") as f:
                f.write("".join(kept) + "::respawn:/bin/hold NEW\n")
            os.execvp("init", ["init", "-q"])
        elif what == "envdump":
            env = {k: os.environ.get(k) for k in ("HOME", "PATH", "SHELL", "USER", "RUNLEVEL", "TERM")}
            out("env", repr(env) + "\n")
            with open("/proc/1/cmdline", "rb") as f:
                out("cmdline", repr(f.read()) + "\n")
            subprocess.run(["taskset", "-p", "1"], stdout=open("/out/taskset", "w"))
        elif what == "mark":
            out("order", args[2] + "\n")
        elif what == "cpu":
            with open("/proc/1/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out("cpu", "%d\n" % (int(fields[11]) + int(fields[12])))
    else:
        sys.exit(f"rootstub: unknown name {name}")


main()
