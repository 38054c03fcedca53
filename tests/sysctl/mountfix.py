"""Runs shell scripts that mount, in a user and mount namespace of their own
(behind the guard): the machine's mounts are copies there that the script
cannot change.  The functions mnt and umnt run our mount and umount."""
import shlex

from obharness import cmdline, ns_run


def prelude(tmp):
    return "\n".join([
        "set -u",
        f"mnt() {{ {shlex.join(cmdline('omnibin', [], argv0='mount'))} \"$@\"; }}",
        f"umnt() {{ {shlex.join(cmdline('omnibin', [], argv0='umount'))} \"$@\"; }}",
        # a scratch tree of our own, and an /etc of links to the real one
        # but for fstab and filesystems, which are the script's files there
        f"T={shlex.quote(str(tmp))}",
        "mkdir -p $T && mount -t tmpfs scratch $T && cd $T || exit 97",
        "touch fstab filesystems; mkdir realetc; mount --bind /etc realetc || exit 97",
        "mount -t tmpfs etc /etc || exit 97",
        "for f in realetc/* realetc/.[!.]*; do [ -e \"$f\" ] && ln -s \"$T/$f\" /etc/; done",
        "rm -f /etc/fstab /etc/filesystems; ln -s $T/fstab $T/filesystems /etc/",
        "",
    ])


def ns_script(tmp, script, user=True, timeout=60):
    """Runs SCRIPT; returns (status, stdout, stderr) as texts."""
    r = ns_run(["bash", "-c", prelude(tmp) + script], user=user, pid=True, mount=True,
               timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode()
