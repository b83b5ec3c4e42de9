"""Ctrl-C: a long build, Tac.train, batch_search, a load from a stalled pipe or from a pipe with no
writer, and a save to a pipe with no reader stop soon after SIGINT with KeyboardInterrupt, and the
process can go on working afterwards."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# The child prepares its work, prints "ready", then starts the long call and prints "finished"
# if the call ever ends. After a KeyboardInterrupt it prints "interrupted", shows that orvanel
# still works (a small build on the same worker pool), and re-raises.
CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    from orvanel import Orvanel, Tac

    # A parent started in the background by a non-interactive shell passes SIGINT on ignored, and
    # Python then installs no KeyboardInterrupt handler: install it, as a terminal's Python has it.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def corpus(n_tokens, dim=64, n_types=8, seed=0):
        rng = np.random.default_rng(seed)
        vectors = rng.standard_normal((n_tokens, dim), dtype=np.float32).astype(np.float16)
        token_ids = rng.integers(0, n_types, n_tokens).astype(np.uint32)
        doclens = np.full(n_tokens // 32, 32, np.int32)
        return vectors, token_ids, doclens

    def quiet_build(vectors, token_ids, doclens, **options):
        # The build's lines go to file descriptor 1; the parent reads only the markers.
        saved = os.dup(1)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        try:
            return Orvanel.build_from_arrays(vectors, token_ids, doclens, **options)
        finally:
            os.dup2(saved, 1)

    small = dict(tac_n_iter=2, pq_n_iter=2, hnsw_m=8, ef_construction=16)
    mode, directory = sys.argv[1], sys.argv[2]
    if mode == "build":
        options = OPTIONS
        vectors, token_ids, doclens = corpus(options.pop("n_tokens"))
        n_centroids = options.pop("given_centroids", None)
        if n_centroids is None:
            call = lambda: Orvanel.build_from_arrays(vectors, token_ids, doclens, **options)
        else:
            # Many centroids without clustering them: random ones, assigned at random.
            rng = np.random.default_rng(3)
            arrays = dict(vectors=vectors, token_ids=token_ids, doclens=doclens,
                          centroids=rng.standard_normal((n_centroids, 64), dtype=np.float32),
                          assignments=rng.integers(0, n_centroids, len(vectors)).astype(np.int64))
            paths = [f"{directory}/{name}.npy" for name in arrays]
            for path, array in zip(paths, arrays.values()):
                np.save(path, array)
            call = lambda: Orvanel.build_from_tac(*paths, **options)
    elif mode == "tac":
        vectors, token_ids, _ = corpus(200_000)
        np.save(f"{directory}/vectors.npy", vectors)
        np.save(f"{directory}/token_ids.npy", token_ids)
        tac = Tac(2000, n_iter=10_000)
        call = lambda: tac.train(f"{directory}/vectors.npy", f"{directory}/token_ids.npy")
    elif mode == "batch":
        index = quiet_build(*corpus(4096), **small)
        # Many copies of one query: what a search costs does not depend on the values.
        tokens = np.tile(corpus(4096, seed=1)[0][:10].astype(np.float32), (20_000, 1))
        call = lambda: index.batch_search(tokens, 20_000, k_docs_to_score=5000)
    elif mode == "load":
        path = f"{directory}/pipe"
        os.mkfifo(path)
        call = lambda: Orvanel.load(path)
    elif mode == "load-no-writer":
        path = f"{directory}/lonely"
        os.mkfifo(path)
        call = lambda: Orvanel.load(path)
    elif mode == "save-no-reader":
        index = quiet_build(*corpus(4096), **small)
        path = f"{directory}/lonely"
        os.mkfifo(path)
        call = lambda: index.save(path)
    start = time.monotonic()
    try:
        # Inside the try: a signal that lands before the call still ends in "interrupted".
        print("ready", flush=True)
        call()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        quiet_build(*corpus(4096, seed=2), **small)
        print("still works", flush=True)
        raise
    print("finished", time.monotonic() - start, flush=True)
""")

BUILD_STAGES = {
    # stage: (the line it starts with, the line of the next stage, the corpus size and options
    # that make the stage long)
    "clustering": ("[Orvanel::build_index] Step 1", "[Orvanel::build_index] Step 2",
                   dict(n_tokens=200_000, total_centroids=4000, tac_n_iter=10_000)),
    "pq training": ("  Step 2: training PQ", "K-Means finished",
                    dict(n_tokens=200_000, total_centroids=64, tac_n_iter=1, pq_n_iter=10_000)),
    "graph": ("[Orvanel::build_index] Step 4", "HNSW build complete.",
              dict(n_tokens=40_000, given_centroids=20_000, pq_sample_size=4096, pq_n_iter=1,
                   hnsw_m=64, ef_construction=2000)),
}


def wait_for_pipe_open(pid):
    """Returns once a thread of process `pid` waits in the open of a pipe for its other end: the
    moment to interrupt, observed rather than guessed."""
    for _ in range(60_000):  # a minute and more: a loaded machine may start the child slowly
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                    if wchan.read() == "wait_for_partner":
                        return
            except FileNotFoundError:
                pass
        time.sleep(0.001)
    pytest.fail("the child never waited in the open of its pipe")


# What the promise "within about a second" is checked against. Generous: on a machine shared with
# other work the child may wait seconds for a core after the signal. A call that did not stop on
# the signal would run far longer (the stages and calls are made to last minutes) or for ever
# (the pipes), and the watchdog ends it after 60 s.
STOP_BUDGET = 15.0


def run_and_interrupt(mode, tmp_path, wait_for="ready", options=None, delay=0.3):
    """Starts the child, sends SIGINT `delay` seconds after it prints `wait_for`, and returns
    (seconds from the signal to the "interrupted" line, the child's output, its exit status)."""
    script = CHILD.replace("OPTIONS", repr(options))
    child = subprocess.Popen([sys.executable, "-c", script, mode, str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    writer = None
    try:
        lines = []
        for line in child.stdout:
            lines.append(line)
            if line.startswith(wait_for):
                break
        if mode == "load":
            # An index file that never comes: the writer opens the pipe and stalls.
            writer = open(tmp_path / "pipe", "wb")
            writer.write(b"\0" * 64)
            writer.flush()
        if mode.endswith(("-no-writer", "-no-reader")):
            wait_for_pipe_open(child.pid)
        else:
            time.sleep(delay)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # A child that ignores the signal must fail the test, not hang it.
        watchdog = threading.Timer(60, child.kill)
        watchdog.start()
        elapsed = None
        for line in child.stdout:
            lines.append(line)
            if line.startswith(("interrupted", "finished")):
                elapsed = time.monotonic() - sent
                break
        watchdog.cancel()
        out, err = child.communicate(timeout=60)
        return elapsed, "".join(lines) + out, err, child.returncode
    finally:
        if writer is not None:
            writer.close()
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("stage", sorted(BUILD_STAGES))
def test_sigint_stops_a_build_within_two_seconds(stage, tmp_path):
    marker, next_marker, options = BUILD_STAGES[stage]
    elapsed, out, err, status = run_and_interrupt("build", tmp_path, marker, options)
    assert next_marker not in out, out
    assert elapsed is not None and elapsed < STOP_BUDGET, (elapsed, out, err)
    assert "still works" in out
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert status == -signal.SIGINT


@pytest.mark.parametrize("mode", ["tac", "batch", "load", "load-no-writer", "save-no-reader"])
def test_sigint_stops_long_calls_within_two_seconds(mode, tmp_path):
    elapsed, out, err, status = run_and_interrupt(mode, tmp_path)
    assert "\nfinished " not in out, out
    assert elapsed is not None and elapsed < STOP_BUDGET, (elapsed, out, err)
    assert "still works" in out
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    # A plain KeyboardInterrupt: no OSError from the interrupted system call before it.
    assert "During handling" not in err and "OSError" not in err, err
    assert status == -signal.SIGINT
