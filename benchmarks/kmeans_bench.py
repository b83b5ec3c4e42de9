#!/usr/bin/env python3
"""Compares orvanel's k-means and Token-Aware Clustering with FAISS's k-means, in the same run.

Cases (all with one run, no subsampling, the same iterations and the same number of threads):

  pq      1,000,000 f32 rows of dim 4, k = 256, 10 iterations (a product-quantizer subspace)
  coarse  200,000 f16 rows of dim 128, k = 2,048, 10 iterations (FAISS gets them as f32)
  tac     TAC on 1,000,000 f16 tokens of dim 128, 30,000 token types of Zipf-distributed
          frequency, vectors around per-type means, automatic budget; timed per phase and
          against FAISS's k-means with the same total k over all tokens

For pq and coarse it prints the time ratio ours / FAISS and both final objectives: the sum over
all rows of the squared distance to the nearest final centre, computed by one evaluator
(FAISS's exact search, in f32) for both sets of centres. Timings are the best of --repeat
alternating runs. FAISS's k-means with TAC's total k (about 39,000) costs many minutes;
--faiss-tac-iter times fewer iterations and scales the time linearly to 10 (every iteration
costs the same), and says so.

faiss-cpu is a benchmark-only dependency: `pip install faiss-cpu`. The C++ driver is built with
-DORVANEL_BUILD_BENCHMARKS=ON (target orvanel_kmeans_bench); without --driver this script
builds it in build-bench/.

    python3 benchmarks/kmeans_bench.py [--cases pq,coarse,tac] [--faiss-tac-iter 2]
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
N_ITER = 10
SEED = 1234


def build():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DORVANEL_BUILD_BENCHMARKS=ON", "-DORVANEL_BUILD_MODULE=OFF",
             "-DORVANEL_BUILD_TESTS=OFF"],
            check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "-j2", "orvanel_kmeans_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "benchmarks", "orvanel_kmeans_bench")


def mixture(n, dim, n_modes, spread, rng):
    """n rows around n_modes random points, each row with Gaussian noise of std `spread`."""
    modes = rng.standard_normal((n_modes, dim)).astype(np.float32)
    labels = rng.integers(0, n_modes, n)
    return modes[labels] + spread * rng.standard_normal((n, dim)).astype(np.float32)


def tac_corpus(n, dim, n_types, rng):
    """Token ids of Zipf-distributed frequency (rank r has weight 1 / r), numbered in random
    order, and unit-norm vectors scattered around a per-type unit mean."""
    weights = 1.0 / np.arange(1, n_types + 1)
    rank = rng.choice(n_types, size=n, p=weights / weights.sum())
    type_id = rng.permutation(n_types).astype(np.uint64)
    means = rng.standard_normal((n_types, dim)).astype(np.float32)
    means /= np.linalg.norm(means, axis=1, keepdims=True)
    # Each type has its own spread, so the allocation's damped scores differ between types.
    spread = rng.uniform(0.5, 1.5, n_types).astype(np.float32) / np.sqrt(dim)
    x = means[rank]
    for begin in range(0, n, 100_000):
        part = slice(begin, min(n, begin + 100_000))
        x[part] += spread[rank[part], None] * rng.standard_normal((x[part].shape[0], dim),
                                                                  dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float16), type_id[rank]


def faiss_kmeans(x, k, n_iter):
    import faiss

    km = faiss.Kmeans(x.shape[1], k, niter=n_iter, nredo=1, seed=SEED, verbose=False,
                      max_points_per_centroid=len(x), min_points_per_centroid=1)
    start = time.perf_counter()
    km.train(x)
    return time.perf_counter() - start, km.centroids


def objective(x, centres):
    """Sum of squared distances of the rows to their nearest centre, in f64 over f32 terms."""
    import faiss

    index = faiss.IndexFlatL2(x.shape[1])
    index.add(np.ascontiguousarray(centres, dtype=np.float32))
    total = 0.0
    for begin in range(0, len(x), 200_000):
        distances, _ = index.search(x[begin:begin + 200_000], 1)
        total += float(distances.astype(np.float64).sum())
    return total


def run_driver(driver, args):
    out = subprocess.run([driver, *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def kmeans_case(name, driver, tmp, x, stored, k, repeat):
    """x: the rows FAISS clusters (f32); stored: the same rows as our k-means reads them. The two
    run alternately `repeat` times; the best time of each counts (other load on the machine only
    ever adds time)."""
    n, dim = x.shape
    data_path, centres_path = os.path.join(tmp, "data.bin"), os.path.join(tmp, "centres.bin")
    stored.tofile(data_path)
    kind = "f16" if stored.dtype == np.float16 else "f32"
    ours_s, faiss_s = [], []
    for _ in range(repeat):
        ours = run_driver(driver,
                          ["kmeans", kind, data_path, n, dim, k, N_ITER, SEED, centres_path])
        ours_s.append(ours["train_s"])
        seconds, faiss_centres = faiss_kmeans(x, k, N_ITER)
        faiss_s.append(seconds)
    our_centres = np.fromfile(centres_path, dtype=np.float32).reshape(k, dim)
    ours_obj, faiss_obj = objective(x, our_centres), objective(x, faiss_centres)
    print(f"{name}: n={n} dim={dim} ({kind}) k={k} iterations={N_ITER} "
          f"threads={ours['threads']} isa={ours['isa']} best of {repeat}")
    print(f"  orvanel {min(ours_s):.3f} s   faiss {min(faiss_s):.3f} s   "
          f"ratio ours/faiss {min(ours_s) / min(faiss_s):.3f}")
    print(f"  final objective: orvanel {ours_obj:.6g}   faiss {faiss_obj:.6g}   "
          f"ours/faiss {ours_obj / faiss_obj:.4f}")


def tac_case(driver, tmp, n, dim, n_types, faiss_iter, rng):
    vectors, ids = tac_corpus(n, dim, n_types, rng)
    vectors_path, ids_path = os.path.join(tmp, "vectors.bin"), os.path.join(tmp, "ids.bin")
    centres_path, assign_path = os.path.join(tmp, "centres.bin"), os.path.join(tmp, "assign.bin")
    vectors.tofile(vectors_path)
    ids.tofile(ids_path)
    ours = run_driver(driver, ["tac", vectors_path, ids_path, n, dim, centres_path, assign_path])
    k = ours["n_centroids"]
    centres = np.fromfile(centres_path, dtype=np.float32).reshape(k, dim)
    assignments = np.fromfile(assign_path, dtype=np.uint32)
    x = vectors.astype(np.float32)
    tac_obj = sum(float(((x[b:b + 100_000] - centres[assignments[b:b + 100_000]]) ** 2).sum())
                  for b in range(0, n, 100_000))
    faiss_s, _ = faiss_kmeans(x, k, faiss_iter)
    faiss_10 = faiss_s * N_ITER / faiss_iter
    kmeans_s = ours["tac_s"] - ours["group_s"] - ours["allocate_s"]
    print(f"tac: n={n} dim={dim} (f16) types={ours['types']} (largest {ours['largest_type']}) "
          f"automatic budget={ours['budget']} centroids={k} iterations={N_ITER} "
          f"threads={ours['threads']} isa={ours['isa']}")
    print(f"  phases: budget heuristic {ours['params_s']:.3f} s, grouping {ours['group_s']:.3f} s, "
          f"allocation {ours['allocate_s']:.3f} s, per-type k-means + assignment "
          f"{kmeans_s:.3f} s; train_tac in all {ours['tac_s']:.3f} s")
    note = "" if faiss_iter == N_ITER else f" (timed {faiss_iter} iterations, scaled to {N_ITER})"
    print(f"  faiss k-means, k={k} over all tokens: {faiss_10:.1f} s{note}")
    print(f"  ratio TAC/faiss {ours['tac_s'] / faiss_10:.4f}")
    print(f"  TAC objective (every token to its assigned centre of its own type): {tac_obj:.6g}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default="pq,coarse,tac")
    parser.add_argument("--driver", help="path of orvanel_kmeans_bench (built when omitted)")
    parser.add_argument("--faiss-tac-iter", type=int, default=N_ITER,
                        help="iterations FAISS runs in the tac case (time scaled to 10)")
    parser.add_argument("--tac-tokens", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3,
                        help="alternating runs of each side in the pq and coarse cases")
    args = parser.parse_args()

    import faiss

    faiss.omp_set_num_threads(os.cpu_count())
    driver = args.driver or build()
    rng = np.random.default_rng(7)
    cases = args.cases.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        if "pq" in cases:
            x = mixture(1_000_000, 4, 1000, 0.3, rng)
            kmeans_case("pq", driver, tmp, x, x, 256, args.repeat)
        if "coarse" in cases:
            stored = mixture(200_000, 128, 4000, 0.7 / np.sqrt(128), rng).astype(np.float16)
            kmeans_case("coarse", driver, tmp, stored.astype(np.float32), stored, 2048,
                        args.repeat)
        if "tac" in cases:
            tac_case(driver, tmp, args.tac_tokens, 128, 30_000, args.faiss_tac_iter, rng)


if __name__ == "__main__":
    main()
