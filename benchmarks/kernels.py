#!/usr/bin/env python3
"""Scores one f32 query against many f16 rows with every kernel path and compares with NumPy.

Builds benchmarks/kernels_bench.cpp into build-bench/ when needed, runs it, then times NumPy's
float32 ``rows @ query`` on the same shapes: once with BLAS pinned to one thread (a fair match for
the single-threaded kernels) and once with its default threads. When OPENBLAS_CORETYPE or
OPENBLAS_L2_SIZE is set in the environment (it slows a current NumPy), NumPy is also timed with
both unset. Prints GFLOP/s (2 * rows * dim per call) and ratios to the portable kernel and to
NumPy.

    python3 benchmarks/kernels.py [--dims 64,128,384] [--rows 10000,1000000] [--min-time 0.2]
"""

import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
BENCH = os.path.join(BUILD, "benchmarks", "orvanel_kernels_bench")
OPENBLAS_VARS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def build():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DORVANEL_BUILD_BENCHMARKS=ON", "-DORVANEL_BUILD_MODULE=OFF",
             "-DORVANEL_BUILD_TESTS=OFF"],
            check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "-j2", "orvanel_kernels_bench"], check=True,
                   stdout=subprocess.DEVNULL)


def run_kernels(args):
    out = subprocess.run([BENCH, "--dims", args.dims, "--rows", args.rows, "--min-time",
                          str(args.min_time)], check=True, capture_output=True, text=True).stdout
    results, dispatch = {}, None
    for line in out.splitlines():
        if line.startswith("dispatch "):
            dispatch = line.split("=", 1)[1]
        if not line.startswith("bench "):
            continue
        fields = dict(item.split("=", 1) for item in line.split()[1:])
        key = (fields["kernel"], fields["isa"], int(fields["dim"]), int(fields["rows"]))
        results[key] = float(fields["gflops"])
    return dispatch, results


def numpy_child(args):
    """Runs in a subprocess whose environment fixes the BLAS threads; prints JSON."""
    import numpy as np

    info = {}
    try:
        from threadpoolctl import threadpool_info

        info = [{k: p.get(k) for k in ("internal_api", "num_threads", "architecture", "version")}
                for p in threadpool_info()]
    except ImportError:
        info = "threadpoolctl not installed"
    rng = np.random.default_rng(1)
    results = {}
    for n in map(int, args.rows.split(",")):
        for d in map(int, args.dims.split(",")):
            rows = rng.standard_normal((n, d), dtype=np.float32)
            query = rng.standard_normal(d, dtype=np.float32)
            best = float("inf")
            for _ in range(7):
                calls, start = 0, time.perf_counter()
                while True:
                    rows @ query
                    calls += 1
                    elapsed = time.perf_counter() - start
                    if elapsed >= args.min_time:
                        break
                best = min(best, elapsed / calls)
            results[f"{d},{n}"] = 2.0 * n * d / best * 1e-9
            del rows
    print(json.dumps({"blas": info, "gflops": results}))


def run_numpy(args, single_thread, unset_openblas):
    env = dict(os.environ)
    for var in THREAD_VARS:
        if single_thread:
            env[var] = "1"
        else:
            env.pop(var, None)
    if unset_openblas:
        for var in OPENBLAS_VARS:
            env.pop(var, None)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--numpy-child", "--dims",
                          args.dims, "--rows", args.rows, "--min-time", str(args.min_time)],
                         env=env, check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    gflops = {tuple(map(int, k.split(","))): v for k, v in data["gflops"].items()}
    return data["blas"], gflops


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dims", default="64,128,384")
    parser.add_argument("--rows", default="10000,1000000")
    parser.add_argument("--min-time", type=float, default=0.2)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--numpy-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.numpy_child:
        numpy_child(args)
        return

    if not args.no_build:
        build()
    dispatch, kernels = run_kernels(args)

    variants = [("numpy 1 thread", True, False), ("numpy default threads", False, False)]
    if any(var in os.environ for var in OPENBLAS_VARS):
        variants += [("numpy 1 thread, OPENBLAS_CORETYPE unset", True, True),
                     ("numpy default threads, OPENBLAS_CORETYPE unset", False, True)]
    numpy = {}
    for label, single, unset in variants:
        blas, gflops = run_numpy(args, single, unset)
        numpy[label] = gflops
        print(f"# {label}: {json.dumps(blas)}")
    reference = "numpy 1 thread"

    print(f"# dispatched path: {dispatch}")
    print(f"{'path':<48} {'dim':>4} {'rows':>8} {'GFLOP/s':>8} {'x portable':>10} {'x numpy1':>9}")
    dims = list(map(int, args.dims.split(",")))
    row_counts = list(map(int, args.rows.split(",")))
    for n in row_counts:
        for d in dims:
            for label, gflops in numpy.items():
                g = gflops[(d, n)]
                ratio = g / numpy[reference][(d, n)]
                print(f"{label:<48} {d:>4} {n:>8} {g:>8.2f} {'':>10} {ratio:>9.2f}")
            for kernel in ("rows", "loop"):
                for isa in ("portable", "avx2", "avx512"):
                    g = kernels.get((kernel, isa, d, n))
                    if g is None:
                        continue
                    base = kernels[(kernel, "portable", d, n)]
                    what = ("dot_f32_f16_rows " if kernel == "rows" else "dot_f32_f16 loop ") + isa
                    print(f"{what:<48} {d:>4} {n:>8} {g:>8.2f} {g / base:>10.1f}"
                          f" {g / numpy[reference][(d, n)]:>9.2f}")
    print("# goal: dispatched row kernel at least as fast as numpy 1 thread at dim 128,"
          " 10000 rows; faster out of cache")
    for n in row_counts:
        g = kernels[("rows", dispatch, 128, n)] if 128 in dims else None
        if g is not None:
            ratio = g / numpy[reference][(128, n)]
            print(f"# dim 128, {n} rows: {dispatch} rows kernel {g:.2f} GFLOP/s, "
                  f"{ratio:.2f}x numpy 1 thread")


if __name__ == "__main__":
    main()
