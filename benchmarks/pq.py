#!/usr/bin/env python3
"""Product quantizer and two-level scoring against FAISS and NumPy, measured in the same run.

Builds benchmarks/pq_bench.cpp when needed and prints three ratios (time ours / time theirs):

  (a) PQ training (32 subspaces x 256 codewords, 10 k-means iterations) on --rows residual-like
      rows of dim 128, versus faiss.ProductQuantizer(128, 32, 8) with the same iterations, no
      subsampling and the same number of threads. Goal: at most 1.0.
  (b) Encoding the same rows, versus FAISS's compute_codes. Goal: at most 1.0.
  (c) Scoring --docs documents of --doc-len tokens against --q query tokens at dim 128 on one
      thread (prepare_query included), versus NumPy on the already-decoded float32 tokens
      (matrix product, max over document tokens, sum; per document and batched, BLAS pinned to one
      thread; the faster of the two is the baseline). Goal: at most 0.5. Also prints ns per
      (document token x query token) pair.

The rows are synthetic residuals: Gaussian rows with a decaying spectrum, scaled to unit length
(the default `normalize`). Reconstruction errors are printed beside the times so that a faster
trainer cannot hide a worse codebook.

    python3 benchmarks/pq.py [--rows 500000] [--threads N] [--build-dir DIR] [--skip-train]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
DIM, M, N_CODEWORDS = 128, 32, 256


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DORVANEL_BUILD_BENCHMARKS=ON", "-DORVANEL_BUILD_MODULE=OFF",
             "-DORVANEL_BUILD_TESTS=OFF"],
            check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "-j2", "orvanel_pq_bench"], check=True,
                   stdout=subprocess.DEVNULL)


def run_driver(bench, mode, **options):
    command = [bench, mode]
    for key, value in options.items():
        command += ["--" + key.replace("_", "-"), str(value)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    results, checks = {}, {}
    for line in out.splitlines():
        words = line.split()
        if not words or words[0] not in ("bench", "check"):
            continue
        fields = dict(item.split("=", 1) for item in words[1:])
        if words[0] == "check":
            checks.update(fields)
        else:
            results[(fields.pop("step"), fields.pop("path", ""))] = fields
    return results, checks


def residual_rows(n, seed=0):
    rng = np.random.default_rng(seed)
    spectrum = (1.0 / np.sqrt(np.arange(1, DIM + 1))).astype(np.float32)
    basis, _ = np.linalg.qr(rng.standard_normal((DIM, DIM)))
    mixing = (spectrum[:, None] * basis.T).astype(np.float32)
    rows = rng.standard_normal((n, DIM), dtype=np.float32) @ mixing
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return np.ascontiguousarray(rows, dtype=np.float32)


def bench_training(args, bench, workdir):
    import faiss

    rows = residual_rows(args.rows)
    path = os.path.join(workdir, "rows.f32")
    rows.tofile(path)
    ours, _ = run_driver(bench, "train", input=path, n=args.rows, dim=DIM, n_iter=args.n_iter,
                         seed=42, threads=args.threads, encode_trials=args.encode_trials)

    faiss.omp_set_num_threads(args.threads)
    pq = faiss.ProductQuantizer(DIM, M, 8)
    pq.cp.niter = args.n_iter
    pq.cp.seed = 42
    pq.cp.max_points_per_centroid = args.rows  # never subsample
    pq.verbose = False
    start, cpu_start = time.perf_counter(), time.process_time()
    pq.train(rows)
    faiss_train = (time.perf_counter() - start, time.process_time() - cpu_start)
    faiss_encode = (float("inf"), float("inf"))
    for _ in range(args.encode_trials):
        start, cpu_start = time.perf_counter(), time.process_time()
        codes = pq.compute_codes(rows)
        faiss_encode = (min(faiss_encode[0], time.perf_counter() - start),
                        min(faiss_encode[1], time.process_time() - cpu_start))
    faiss_mse = float(np.mean((pq.decode(codes) - rows) ** 2))

    our_train = tuple(float(ours[("train", "")][k]) for k in ("seconds", "cpu"))
    our_encode = tuple(float(ours[("encode", "")][k]) for k in ("seconds", "cpu"))
    our_mse = float(ours[("encode", "")]["mse"])
    print(f"# training and encoding: {args.rows} rows x {DIM}, M={M}, {N_CODEWORDS} codewords, "
          f"{args.n_iter} iterations, {args.threads} threads, faiss {faiss.__version__}; wall "
          f"time (encoding: best of {args.encode_trials}), and process CPU time beside it")
    print(f"{'step':<8} {'ours s':>8} {'faiss s':>8} {'ours/faiss':>10} {'goal':>6}"
          f"   {'ours cpu':>8} {'faiss cpu':>9} {'ratio':>6}")
    for step, mine, theirs in (("train", our_train, faiss_train),
                               ("encode", our_encode, faiss_encode)):
        print(f"{step:<8} {mine[0]:>8.3f} {theirs[0]:>8.3f} {mine[0] / theirs[0]:>10.2f}"
              f" {'<=1.0':>6}   {mine[1]:>8.3f} {theirs[1]:>9.3f} {mine[1] / theirs[1]:>6.2f}")
    print(f"# reconstruction mse: ours {our_mse:.5e}, faiss {faiss_mse:.5e} "
          f"(ours/faiss {our_mse / faiss_mse:.3f})")
    return our_train[0] / faiss_train[0], our_encode[0] / faiss_encode[0]


def numpy_child(args):
    """Runs in a subprocess whose environment pins BLAS to one thread; prints JSON."""
    shape = (args.docs, args.doc_len, DIM)
    decoded = np.fromfile(os.path.join(args.numpy_child, "decoded.f32"), np.float32).reshape(shape)
    query = np.fromfile(os.path.join(args.numpy_child, "query.f32"), np.float32).reshape(args.q, DIM)
    flat = decoded.reshape(-1, DIM)
    query_t = np.ascontiguousarray(query.T)

    def per_document():
        return np.array([(doc @ query_t).max(axis=0).sum() for doc in decoded], np.float32)

    def batched():
        products = flat @ query_t
        return products.reshape(args.docs, args.doc_len, args.q).max(axis=1).sum(axis=1)

    results = {}
    for name, fn in (("per_document", per_document), ("batched", batched)):
        best, calls, start = float("inf"), 0, time.perf_counter()
        while calls < 3 or time.perf_counter() - start < args.min_time:
            call_start = time.perf_counter()
            scores = fn()
            best = min(best, time.perf_counter() - call_start)
            calls += 1
        results[name] = best
    print(json.dumps({"seconds": results, "scores": [float(s) for s in scores]}))


def bench_scoring(args, bench, workdir):
    ours, checks = run_driver(bench, "score", out_dir=workdir, docs=args.docs,
                              doc_len=args.doc_len, q=args.q, dim=DIM, centroids=args.centroids,
                              normalize=1, min_time=args.min_time)
    env = dict(os.environ)
    for var in THREAD_VARS:
        env[var] = "1"
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--numpy-child", workdir, "--docs",
         str(args.docs), "--doc-len", str(args.doc_len), "--q", str(args.q), "--min-time",
         str(args.min_time)],
        env=env, check=True, capture_output=True, text=True).stdout
    numpy_result = json.loads(out)
    numpy_seconds = numpy_result["seconds"]
    our_scores = np.fromfile(os.path.join(workdir, "scores.f32"), np.float32)
    numpy_scores = np.array(numpy_result["scores"], np.float64)
    relative = float(np.max(np.abs(our_scores - numpy_scores)) / np.max(np.abs(numpy_scores)))

    pairs = args.docs * args.doc_len * args.q
    baseline_name = min(numpy_seconds, key=numpy_seconds.get)
    baseline = numpy_seconds[baseline_name]
    cached = float(ours[("score", "cached")]["seconds"])
    direct = float(ours[("score", "direct")]["seconds"])
    prepare = float(ours[("prepare", "")]["seconds"])
    print(f"# scoring: {args.docs} documents x {args.doc_len} tokens, {args.q} query tokens, "
          f"dim {DIM}, normalize on, one thread; {ours[('score', 'cached')]['distinct']} distinct "
          f"coarse centroids of {args.centroids}")
    print(f"{'path':<44} {'ms/query':>9} {'ns/pair':>8} {'x numpy':>8}")
    rows = [("ours: centroid products cached per query", cached),
            ("ours: one centroid product per document", direct),
            ("numpy per document (1 thread)", numpy_seconds["per_document"]),
            ("numpy batched (1 thread)", numpy_seconds["batched"])]
    for label, seconds in rows:
        print(f"{label:<44} {seconds * 1e3:>9.3f} {seconds / pairs * 1e9:>8.3f}"
              f" {seconds / baseline:>8.2f}")
    print(f"# prepare_query alone: {prepare * 1e6:.1f} us; cached and per-document scores "
          f"bit-identical: {checks.get('direct_equal') == '1'}; max |ours - numpy| / max|score| = "
          f"{relative:.2e}")
    print(f"# baseline: numpy {baseline_name.replace('_', ' ')}")
    return cached / baseline, cached / pairs * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=500000)
    parser.add_argument("--n-iter", type=int, default=10)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--encode-trials", type=int, default=5)
    parser.add_argument("--docs", type=int, default=500)
    parser.add_argument("--doc-len", type=int, default=100)
    parser.add_argument("--q", type=int, default=32)
    parser.add_argument("--centroids", type=int, default=4096)
    parser.add_argument("--min-time", type=float, default=2.0)
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--skip-train", action="store_true")
    parser.add_argument("--skip-score", action="store_true")
    parser.add_argument("--numpy-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.numpy_child:
        numpy_child(args)
        return

    if not args.no_build:
        build(args.build_dir)
    bench = os.path.join(args.build_dir, "benchmarks", "orvanel_pq_bench")
    summary = []
    with tempfile.TemporaryDirectory() as workdir:
        if not args.skip_train:
            train_ratio, encode_ratio = bench_training(args, bench, workdir)
            summary += [f"(a) train ours/faiss {train_ratio:.2f} (goal <= 1.0)",
                        f"(b) encode ours/faiss {encode_ratio:.2f} (goal <= 1.0)"]
        if not args.skip_score:
            score_ratio, ns_per_pair = bench_scoring(args, bench, workdir)
            summary += [f"(c) score ours/numpy {score_ratio:.2f} (goal <= 0.5), "
                        f"{ns_per_pair:.3f} ns per pair"]
    print("# summary: " + "; ".join(summary))


if __name__ == "__main__":
    main()
