"""What the Python benchmarks measure besides time: the process's memory, and silence for the
progress that a peer's build writes to file descriptor 1 (orvanel's own builds take quiet=True)."""
import os
import sys


def memory_kib(field):
    """A memory figure of this process from /proc/self/status, in KiB (VmRSS, VmHWM, RssAnon,
    RssFile, ...); 0 where the system does not report it."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def silenced_stdout_fd(fn, *args, **kwargs):
    """Runs fn with file descriptor 1 sent to /dev/null: a peer's progress lines, written there
    directly, do not reach the benchmark's output."""
    sys.stdout.flush()
    saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        return fn(*args, **kwargs)
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
        os.close(saved)
