#!/usr/bin/env python3
"""Save and load throughput of an index file, against reading the same file with cat.

Builds (or reuses) the build benchmark's index over the synthetic corpus, then, in the same run:
- saves it (write, fsync, rename) and reads it back with `cat file > /dev/null`, both timed;
- loads it in a fresh process, timing the load and measuring the peak RSS it adds;
and prints MB/s of each with the ratios load/cat and save/cat, and the load's peak RSS relative to
the file size. Both reads run from the page cache (the file was just written), so cat measures the
copy bandwidth a load can reach at best.

Then what the file's checksum (the CRC32C trailer) costs, in the same run: the save against a save
without trailer or checksum (ORVANEL_TEST_SAVE_NO_TRAILER=1, a switch that only a build with the
tests reads; without it that line is left out), and the plain load, which verifies, against
load(verify=False). Saves and loads alternate, so that a change in the machine's load touches both
sides alike.

Each figure is the best of --repeat runs: on a virtual machine the first touch of fresh memory
now and then costs several times its usual price, which a single fresh process cannot avoid.

    python3 benchmarks/persistence.py [--n-docs 20000] [--index PATH] [--repeat 10]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import memory_kib  # noqa: E402

def child_load(path, verify=None):
    """Runs in a fresh process: the load's time and the peak RSS it adds."""
    from orvanel import Orvanel

    # Importing the module imports NumPy, whose BLAS starts worker threads that busy-wait for a
    # while before they sleep: timed at once, the load would share both cores with them. A
    # program loads its index long after that start-up, so the load is timed after it.
    time.sleep(0.5)
    before = memory_kib("VmRSS")
    start = time.perf_counter()
    index = Orvanel.load(path, verify=verify)
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "peak_kib": memory_kib("VmHWM") - before,
                      "len": index.len}))


def build_index(n_docs, path):
    from corpus import make_corpus
    from orvanel import Orvanel

    vectors, token_ids, doclens = make_corpus(n_docs)
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the build's progress lines
    try:
        index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens)
    finally:
        os.dup2(saved, 1)
        os.close(devnull)
    index.save(path)
    return index


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n-docs", type=int, default=20000)
    parser.add_argument("--index", help="an index file to use instead of building one")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--child-load", help=argparse.SUPPRESS)
    parser.add_argument("--child-verify", choices=("default", "no"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_load:
        child_load(args.child_load, None if args.child_verify == "default" else False)
        return

    from orvanel import Orvanel

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "bench.idx")
        if args.index:
            index = Orvanel.load(args.index)
        else:
            print(f"building the index over {args.n_docs} documents...", flush=True)
            index = build_index(args.n_docs, path)
        size = os.path.getsize(path) if os.path.exists(path) else None
        save_s = best_of(args.repeat, lambda: index.save(path))
        size = os.path.getsize(path)
        cat_s = best_of(args.repeat, lambda: subprocess.run(
            f"cat '{path}' > /dev/null", shell=True, check=True))
        loads = []
        for _ in range(args.repeat):
            out = subprocess.run([sys.executable, __file__, "--child-load", path],
                                 capture_output=True, text=True, check=True)
            loads.append(json.loads(out.stdout.strip().splitlines()[-1]))
        load_s = min(r["seconds"] for r in loads)
        peak = max(r["peak_kib"] for r in loads) * 1024

        # The checksum's cost: alternating runs of each pair. Both saves replace one file, so
        # that freeing the old file's cached pages costs them alike; each is timed by the clock
        # and by this process's CPU time, which other work on the machine disturbs far less.
        pair = os.path.join(directory, "pair.idx")
        save_pair = {"with": [], "without": []}
        load_pair = {"verify": [], "no verify": []}
        sizes = {}
        for _ in range(args.repeat):
            for name in ("with", "without"):
                if name == "without":
                    os.environ["ORVANEL_TEST_SAVE_NO_TRAILER"] = "1"
                try:
                    start, cpu = time.perf_counter(), time.process_time()
                    index.save(pair)
                    save_pair[name].append((time.perf_counter() - start,
                                            time.process_time() - cpu))
                    sizes[name] = os.path.getsize(pair)
                finally:
                    os.environ.pop("ORVANEL_TEST_SAVE_NO_TRAILER", None)
            for name, verify in (("verify", "default"), ("no verify", "no")):
                out = subprocess.run([sys.executable, __file__, "--child-load", path,
                                      "--child-verify", verify],
                                     capture_output=True, text=True, check=True)
                load_pair[name].append(json.loads(out.stdout.strip().splitlines()[-1])["seconds"])
        has_switch = sizes["without"] == sizes["with"] - 24

    mb = size / 1e6
    print(f"index: {index!r}, file {mb:.1f} MB ({size / index.n_tokens:.1f} bytes per token)")
    print(f"{'operation':<28}{'seconds':>10}{'MB/s':>10}{'x cat':>8}")
    for name, seconds in (("cat file > /dev/null", cat_s), ("save (write+fsync+rename)", save_s),
                          ("load (read+validate)", load_s)):
        print(f"{name:<28}{seconds:>10.3f}{mb / seconds:>10.0f}{cat_s / seconds:>8.2f}")
    print(f"load peak RSS added: {peak / 1e6:.1f} MB = {peak / size:.2f} x file size")
    print(f"# target: load at least 0.5 x cat throughput: {cat_s / load_s:.2f}")

    print(f"checksum (CRC32C trailer), best of {args.repeat} alternating runs, "
          f"{index.n_tokens:,} tokens:")
    with_s, without_s = (min(t[0] for t in save_pair[k]) for k in ("with", "without"))
    with_cpu, without_cpu = (min(t[1] for t in save_pair[k]) for k in ("with", "without"))
    verify_s, skip_s = min(load_pair["verify"]), min(load_pair["no verify"])
    if has_switch:
        print(f"  save with checksum {with_s:.3f} s, without {without_s:.3f} s: "
              f"{with_s / without_s:.3f} x")
        print(f"  save CPU time with checksum {with_cpu:.3f} s, without {without_cpu:.3f} s: "
              f"{with_cpu / without_cpu:.3f} x")
        print(f"# target: the checksum adds at most 5 % to a save: "
              f"{100 * (with_s / without_s - 1):+.1f} %")
    else:
        print("  save without checksum: needs a build with the tests (ORVANEL_BUILD_TESTS=ON)")
    print(f"  load verifying {verify_s:.3f} s, load(verify=False) {skip_s:.3f} s: "
          f"{verify_s / skip_s:.3f} x")


if __name__ == "__main__":
    main()
