#!/usr/bin/env python3
"""Index build benchmark: orvanel's build_from_arrays against FAISS's single-vector build.

On a synthetic corpus (benchmarks/corpus.py; 20,000 documents, about 2.1 million tokens of dim
128 by default) it measures, each in a fresh subprocess:

- orvanel: the wall and CPU time of `Orvanel.build_from_arrays` and the wall time of each of its
  steps (from the progress lines the build writes on fd 1, timestamped as they arrive through a
  pipe), the peak RSS above the caller's arrays (VmHWM reset after the arrays are loaded, else
  ru_maxrss minus the RSS after loading) overall and per step (VmRSS sampled every 20 ms from
  outside), and the index size (the saved file when `save` works, else an estimate) per token;
- FAISS, the comparable single-vector work: `faiss.Kmeans` with as many centroids as the built
  index and the same iterations as TAC, then `IndexIVFPQ(128, nlist, 32, 8)` over those
  centroids: training its product quantizer (the coarse quantizer is already trained, so it is
  not clustered twice) and adding every token.

and prints the ratios against the targets: build time <= FAISS time, and peak RSS above the
arrays <= 1.5 x the raw f16 corpus + the index size. FAISS is a benchmark-only dependency
(`pip install faiss-cpu`).

FAISS's k-means is slow at the automatic budget (about 59,000 centroids: some 800 CPU seconds
per iteration on this corpus). --faiss-kmeans-iters N and --faiss-fraction F measure N
iterations and the adding on a leading share F of the tokens and scale linearly (each iteration,
like adding, is one nearest-centroid pass over the points); the report says when it scaled.
On a shared machine compare the CPU-time ratio as well as the wall-time one.

    cmake -S . -B build-bench6 -G Ninja -DORVANEL_BUILD_MODULE=ON && ninja -C build-bench6 orvanel_module
    PYTHONPATH=build-bench6 python3 benchmarks/build.py [--data-dir /tmp/orvanel-corpus] \
        [--faiss-kmeans-iters 1 --faiss-fraction 0.25]
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
from measure import memory_kib  # noqa: E402

RESULT_TAG = "@@result "
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
START_TAG = "@@start"
END_TAG = "@@end"

# Progress lines that open a step, in build order, and the step's name in the report.
STEPS = [
    (START_TAG, "argument checks, copies, build parameters"),
    ("[Orvanel::build_index] Computing dataset mean", "mean and centring"),
    ("[Orvanel::build_index] Step 1:", "Token-Aware Clustering"),
    ("[Orvanel::build_index] Step 2:", "PQ training sample"),
    ("[Orvanel::build_index] Step 3: Training", "quantizer training"),
    ("[Orvanel::build_index] Step 3: Encoding", "encoding"),
    ("[Orvanel::build_index] Step 4:", "HNSW over the centroids"),
    ("[Orvanel::build_index] Step 5:", "inverted lists"),
]


def cpu_seconds():
    """User + system CPU time of this process, all threads."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def reset_peak_rss():
    """Resets VmHWM to the current RSS (Linux >= 4.0); False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return False
    return memory_kib("VmHWM") <= memory_kib("VmRSS") + 1024


# -- child processes ------------------------------------------------------------------------------


def child_orvanel(args):
    import orvanel

    vectors = np.load(os.path.join(args.data_dir, "vectors.npy"))
    token_ids = np.load(os.path.join(args.data_dir, "token_ids.npy"))
    doclens = np.load(os.path.join(args.data_dir, "doclens.npy"))
    rss_loaded = memory_kib("VmRSS")
    hwm_reset = reset_peak_rss()
    options = dict(tac_n_iter=args.tac_n_iter, pq_n_iter=args.pq_n_iter, hnsw_m=args.hnsw_m,
                   ef_construction=args.ef_construction)
    if args.pq_subspaces != 32:
        options["pq_subspaces"] = args.pq_subspaces
    if args.total_centroids:
        options["total_centroids"] = args.total_centroids
    load_before = os.getloadavg()[0]
    os.write(1, (START_TAG + "\n").encode())
    start, cpu_start = time.perf_counter(), cpu_seconds()
    index = orvanel.Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                              **options)
    build_s, build_cpu_s = time.perf_counter() - start, cpu_seconds() - cpu_start
    os.write(1, (END_TAG + "\n").encode())
    peak_hwm = memory_kib("VmHWM")
    peak_maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = dict(module=orvanel.__file__, build_s=build_s, build_cpu_s=build_cpu_s,
                  load=[load_before, os.getloadavg()[0]], rss_loaded_kib=rss_loaded,
                  hwm_reset=hwm_reset, peak_hwm_kib=peak_hwm, peak_maxrss_kib=peak_maxrss,
                  n_docs=index.len, n_tokens=index.n_tokens, n_centroids=index.n_centroids,
                  dim=index.dim, pq_subspaces=args.pq_subspaces, array_bytes=vectors.nbytes + token_ids.nbytes + doclens.nbytes)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.orv")
        try:
            index.save(path)
            result["index_file_bytes"] = os.path.getsize(path)
        except Exception as e:  # persistence may not exist yet
            result["save_error"] = f"{type(e).__name__}: {e}"
    os.write(1, (RESULT_TAG + json.dumps(result) + "\n").encode())


def child_faiss(args):
    import faiss

    vectors = np.load(os.path.join(args.data_dir, "vectors.npy")).astype(np.float32)
    n_all = len(vectors)
    # k-means iterations and adding cost the same per point: a leading share of the tokens
    # scales linearly to all of them.
    vectors = vectors[:max(1, int(round(n_all * args.faiss_fraction)))]
    point_scale = n_all / len(vectors)
    n, dim = vectors.shape
    k = args.n_centroids
    load_before = os.getloadavg()[0]
    # Every k-means iteration costs the same (one assignment of all points, one update), so a
    # run of fewer iterations scales linearly to the full count.
    kmeans_iters = args.faiss_kmeans_iters or args.tac_n_iter
    scale = args.tac_n_iter / kmeans_iters * point_scale
    times, cpu = {}, {}
    start, cpu_start = time.perf_counter(), cpu_seconds()
    kmeans = faiss.Kmeans(dim, k, niter=kmeans_iters, seed=1234, verbose=False)
    kmeans.train(vectors)
    times["k-means"] = (time.perf_counter() - start) * scale
    cpu["k-means"] = (cpu_seconds() - cpu_start) * scale

    start, cpu_start = time.perf_counter(), cpu_seconds()
    quantizer = faiss.IndexFlatL2(dim)
    quantizer.add(kmeans.centroids)
    index = faiss.IndexIVFPQ(quantizer, dim, k, 32, 8)
    index.pq.cp.niter = args.pq_n_iter
    index.train(vectors)
    times["IVFPQ training"] = time.perf_counter() - start
    cpu["IVFPQ training"] = cpu_seconds() - cpu_start

    start, cpu_start = time.perf_counter(), cpu_seconds()
    index.add(vectors)
    times["adding all tokens"] = (time.perf_counter() - start) * point_scale
    cpu["adding all tokens"] = (cpu_seconds() - cpu_start) * point_scale
    result = dict(times=times, cpu=cpu, threads=faiss.omp_get_max_threads(), ntotal=index.ntotal,
                  kmeans_iters=kmeans_iters, measured_points=n,
                  load=[load_before, os.getloadavg()[0]],
                  pq_training_points=min(n, index.pq.cp.max_points_per_centroid * 256))
    os.write(1, (RESULT_TAG + json.dumps(result) + "\n").encode())


# -- parent ---------------------------------------------------------------------------------------


def sample_rss(pid, samples, stop):
    """Appends (seconds since spawn base, VmRSS KiB) of process `pid` every 20 ms."""
    path = f"/proc/{pid}/status"
    while not stop.is_set():
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        samples.append((time.perf_counter(), int(line.split()[1])))
                        break
        except OSError:
            return
        stop.wait(0.02)


def run_child(mode, args, extra=(), echo=False):
    """Runs this script in `mode`; returns (result dict, [(seconds since spawn, line)]).

    The result carries "rss" = [(seconds since spawn, VmRSS KiB)] sampled from outside."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, "--data-dir", args.data_dir,
           "--tac-n-iter", str(args.tac_n_iter), "--pq-n-iter", str(args.pq_n_iter),
           "--hnsw-m", str(args.hnsw_m), "--ef-construction", str(args.ef_construction),
           "--pq-subspaces", str(args.pq_subspaces),
           "--total-centroids", str(args.total_centroids or 0),
           "--faiss-kmeans-iters", str(args.faiss_kmeans_iters),
           "--faiss-fraction", str(args.faiss_fraction), *extra]
    spawn = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stderr_chunks = []
    drain = threading.Thread(target=lambda: stderr_chunks.append(proc.stderr.read()))
    drain.start()
    rss, stop = [], threading.Event()
    sampler = threading.Thread(target=sample_rss, args=(proc.pid, rss, stop))
    sampler.start()
    lines = []
    pending = b""
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        now = time.perf_counter() - spawn
        if not chunk:
            break
        pending += chunk
        # The HNSW progress display redraws one line with carriage returns.
        parts = re.split(rb"[\r\n]", pending)
        pending = parts.pop()
        for part in parts:
            text = part.decode("utf-8", "replace")
            if text.strip():
                lines.append((now, text))
                if echo:
                    print(f"  {now:8.2f} s | {ANSI.sub('', text)}", flush=True)
    proc.wait()
    stop.set()
    sampler.join()
    drain.join()
    if proc.returncode != 0:
        sys.stderr.write(b"".join(stderr_chunks).decode("utf-8", "replace"))
        raise SystemExit(f"{mode} child failed with exit code {proc.returncode}")
    results = [json.loads(t[len(RESULT_TAG):]) for _, t in lines if t.startswith(RESULT_TAG)]
    result = results[-1]
    result["rss"] = [(t - spawn, kib) for t, kib in rss]
    return result, lines


def step_times(lines, total_end):
    """[(step name, start, end)] from the arrival times of the step-opening lines."""
    marks = []
    for prefix, name in STEPS:
        hit = next((t for t, text in lines if text.startswith(prefix)), None)
        if hit is not None:
            marks.append((hit, name))
    marks.sort()
    return [(name, t, marks[i + 1][0] if i + 1 < len(marks) else total_end)
            for i, (t, name) in enumerate(marks)]


def estimated_index_bytes(r):
    """Index size without a saved file: codes, per-document offsets, centroids (f16 graph nodes
    and the quantizer's f32 copy), the PQ codebooks, HNSW level 0 (2 x M neighbours) and one
    inverted-list entry per token at most."""
    n_tok, n_c, dim, m = r["n_tokens"], r["n_centroids"], r["dim"], r.get("pq_subspaces", 32)
    return (n_tok * (6 + m) + (r["n_docs"] + 1) * 8 + n_c * dim * (2 + 4) + 256 * dim * 4
            + n_c * 2 * 32 * 4 + n_tok * 4 + (n_c + 1) * 8)


def mib(n):
    return n / 2**20


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "orvanel-corpus"))
    ap.add_argument("--n-docs", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--tac-n-iter", type=int, default=10)
    ap.add_argument("--pq-n-iter", type=int, default=10)
    ap.add_argument("--hnsw-m", type=int, default=32)
    ap.add_argument("--pq-subspaces", type=int, default=32,
                    help="PQ subspaces M of orvanel's index (FAISS keeps 32)")
    ap.add_argument("--ef-construction", type=int, default=1500)
    ap.add_argument("--total-centroids", type=int, default=0, help="0: the automatic budget")
    ap.add_argument("--skip-faiss", action="store_true")
    ap.add_argument("--faiss-kmeans-iters", type=int, default=0,
                    help="run FAISS k-means for this many iterations and scale its time to "
                         "--tac-n-iter (0: run them all)")
    ap.add_argument("--faiss-fraction", type=float, default=1.0,
                    help="run FAISS k-means and adding on this leading share of the tokens and "
                         "scale their times to all of them (PQ training is unaffected: FAISS "
                         "samples 65536 residuals)")
    ap.add_argument("--reuse-orvanel", action="store_true",
                    help="report the last orvanel run saved in --data-dir instead of building "
                         "(for re-running the FAISS side only)")
    ap.add_argument("--quiet", action="store_true", help="do not echo the build's progress lines")
    ap.add_argument("--child", choices=["orvanel", "faiss"], help=argparse.SUPPRESS)
    ap.add_argument("--n-centroids", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child == "orvanel":
        return child_orvanel(args)
    if args.child == "faiss":
        return child_faiss(args)

    marker = os.path.join(args.data_dir, f"corpus-{args.n_docs}-{args.seed}.ok")
    if not os.path.exists(marker):
        print(f"Generating {args.n_docs} documents (seed {args.seed}) into {args.data_dir} ...")
        start = time.perf_counter()
        corpus.write_corpus(args.data_dir, *corpus.make_corpus(args.n_docs, seed=args.seed))
        open(marker, "w").close()
        print(f"  {time.perf_counter() - start:.1f} s")

    saved = os.path.join(args.data_dir, "last-orvanel-run.json")
    if args.reuse_orvanel:
        with open(saved) as f:
            r, lines = json.load(f)
        print(f"orvanel build_from_arrays: REUSED from {saved}")
    else:
        print("orvanel build_from_arrays (fresh subprocess):")
        r, lines = run_child("orvanel", args, echo=not args.quiet)
        with open(saved, "w") as f:
            json.dump([r, lines], f)
    end_at = next(t for t, text in lines if text.startswith(END_TAG))
    print(f"  module: {r['module']}")
    print(f"  corpus: {r['n_docs']} documents, {r['n_tokens']} tokens, dim {r['dim']}, "
          f"{r['n_centroids']} centroids")
    print("\nBuild steps (from the arrival of each step's first line; peak RSS above the arrays "
          "sampled every 20 ms from outside):")
    for name, begin, end in step_times(lines, end_at):
        seconds = end - begin
        inside = [kib for t, kib in r.get("rss", []) if begin <= t <= end]
        peak = f"{mib((max(inside) - r['rss_loaded_kib']) * 1024):7.1f} MiB" if inside else ""
        print(f"  {name:<42} {seconds:8.2f} s  ({100 * seconds / r['build_s']:5.1f}%)  {peak}")
    print(f"  {'total build_from_arrays':<42} {r['build_s']:8.2f} s  (CPU time "
          f"{r['build_cpu_s']:.2f} s; load average {r['load'][0]:.1f} before, "
          f"{r['load'][1]:.1f} after)")

    raw_f16 = r["n_tokens"] * r["dim"] * 2
    if "index_file_bytes" in r:
        index_bytes, how = r["index_file_bytes"], "saved file"
    else:
        index_bytes, how = estimated_index_bytes(r), f"estimate ({r.get('save_error', '')})"
    if r["hwm_reset"]:
        peak_above = (r["peak_hwm_kib"] - r["rss_loaded_kib"]) * 1024
        peak_how = "VmHWM reset after loading - RSS after loading"
    else:
        peak_above = (r["peak_maxrss_kib"] - r["rss_loaded_kib"]) * 1024
        peak_how = "ru_maxrss - RSS after loading"
    budget = 1.5 * raw_f16 + index_bytes
    print("\nMemory:")
    print(f"  caller's arrays                 {mib(r['array_bytes']):9.1f} MiB")
    print(f"  RSS after loading them          {mib(r['rss_loaded_kib'] * 1024):9.1f} MiB")
    print(f"  peak RSS above the arrays       {mib(peak_above):9.1f} MiB  ({peak_how})")
    print(f"  raw f16 corpus                  {mib(raw_f16):9.1f} MiB")
    print(f"  index size                      {mib(index_bytes):9.1f} MiB  ({how})")
    print(f"  index bytes per token           {index_bytes / r['n_tokens']:9.2f}")

    faiss_total = None
    if not args.skip_faiss:
        print(f"\nFAISS (fresh subprocess): k-means to {r['n_centroids']} centroids, "
              f"{args.tac_n_iter} iterations; IndexIVFPQ(128, {r['n_centroids']}, 32, 8) "
              f"training and adding {r['n_tokens']} tokens")
        f, _ = run_child("faiss", args, extra=["--n-centroids", str(r["n_centroids"])])
        if f["kmeans_iters"] != args.tac_n_iter or f["measured_points"] != r["n_tokens"]:
            print(f"  (measured: k-means over {f['kmeans_iters']} iteration(s) and adding, on "
                  f"{f['measured_points']} tokens; scaled to {args.tac_n_iter} iterations and "
                  f"{r['n_tokens']} tokens)")
        for name, seconds in f["times"].items():
            print(f"  {name:<42} {seconds:8.2f} s  (CPU time {f['cpu'][name]:.2f} s)")
        faiss_total = sum(f["times"].values())
        faiss_cpu = sum(f["cpu"].values())
        print(f"  {'total':<42} {faiss_total:8.2f} s  (CPU time {faiss_cpu:.2f} s; "
              f"{f['threads']} threads, PQ trained on {f['pq_training_points']} residuals; load "
              f"average {f['load'][0]:.1f} before, {f['load'][1]:.1f} after)")

    print("\nTargets:")
    if faiss_total is not None:
        ratio = r["build_s"] / faiss_total
        print(f"  build time / FAISS time                      {ratio:6.3f}  (target <= 1: "
              f"{'met' if ratio <= 1 else 'MISSED'})")
        print(f"  build CPU time / FAISS CPU time              {r['build_cpu_s'] / faiss_cpu:6.3f}"
              "  (less sensitive to a shared machine)")
    ratio = peak_above / budget
    print(f"  peak RSS above arrays / (1.5 x f16 + index)  {ratio:6.3f}  (target <= 1: "
          f"{'met' if ratio <= 1 else 'MISSED'}; {mib(peak_above):.1f} MiB vs "
          f"{mib(budget):.1f} MiB)")


if __name__ == "__main__":
    main()
