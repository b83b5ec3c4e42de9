"""Progress bars: a build on a terminal shows one for each long stage; through a pipe the
output has no bar at all and is otherwise the same text; a quiet build shows nothing."""

import os
import pty
import re
import subprocess
import sys
import tty

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
from orvanel import Orvanel
from synthetic import FAST, make_corpus
vectors, token_ids, doclens = make_corpus(n_docs=300, dim=32, seed=4)
Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST, quiet=sys.argv[2] == "quiet")
"""
LABELS = ["TAC k-means", "Training PQ", "Encoding documents", "Building HNSW"]
# A bar: its redraws, each starting with a carriage return and a line clear, then the newline
# that ends it.
BAR = re.compile(r"(?:\r\x1b\[2K[^\r\n]*)+\n")
# Durations printed in the lines (such as "in 1.59ms") differ from run to run.
DURATION = re.compile(r"\d+(?:\.\d+)?(?:ms|µs|ns|s)\b")


def run(stdout, mode="loud"):
    here = os.path.dirname(os.path.abspath(__file__))
    return subprocess.run([sys.executable, "-c", CHILD, here, mode], stdout=stdout,
                          stderr=subprocess.PIPE, timeout=300)


def on_terminal(mode="loud"):
    """The build's output as a terminal sees it (raw mode: no newline translation)."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        result = run(slave, mode)
    finally:
        os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal has no writer any more
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert result.returncode == 0, result.stderr
    return b"".join(chunks).decode()


def test_terminal_shows_bars_and_a_pipe_the_plain_lines():
    shown = on_terminal()
    piped = run(subprocess.PIPE)
    assert piped.returncode == 0, piped.stderr
    plain = piped.stdout.decode()

    assert "\r" not in plain and "\x1b" not in plain
    bars = BAR.findall(shown)
    assert len(bars) == len(LABELS), shown
    for bar, label in zip(bars, LABELS):
        final = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", bar.split("\r")[-1])
        # The last redraw shows the bar full.
        assert re.fullmatch(
            rf"\x1b?\s*\[\d\d:\d\d:\d\d\] \[#{{40}}\] (\d+)/\1 \(\d+[smhdwy]\) - {label}\n",
            final), repr(final)
    assert DURATION.sub("T", BAR.sub("", shown)) == DURATION.sub("T", plain)


def test_a_quiet_build_draws_no_bar_on_a_terminal():
    assert on_terminal("quiet") == ""
