#!/usr/bin/env python3
"""Compares orvanel's centroid HNSW with hnswlib on the same vectors, in the same run.

For each ef_construction: build time (same number of threads), recall@K of a search with beam
width EF against the exact inner-product top K, and queries per second at that EF (one thread,
then all threads). hnswlib is a benchmark-only dependency: `pip install hnswlib`.

The C++ driver is built with -DORVANEL_BUILD_BENCHMARKS=ON (target orvanel_hnsw_bench):

    cmake -S . -B build-bench -G Ninja -DORVANEL_BUILD_BENCHMARKS=ON -DORVANEL_BUILD_MODULE=OFF
    ninja -C build-bench orvanel_hnsw_bench
    python3 benchmarks/hnsw_bench.py --driver build-bench/benchmarks/orvanel_hnsw_bench

The vectors mimic coarse centroids: points around a few hundred cluster centres, unit length times
a norm between 0.7 and 1, stored as f16 (hnswlib gets the same values widened to f32).
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np

SEARCH_PASSES = 5


def cluster_centres(n_clusters, dim, rng):
    centres = rng.standard_normal((n_clusters, dim)).astype(np.float32)
    return centres / np.linalg.norm(centres, axis=1, keepdims=True)


def clustered(n, centres, rng):
    n_clusters, dim = centres.shape
    labels = rng.integers(0, n_clusters, n)
    x = centres[labels] + 0.6 * rng.standard_normal((n, dim)).astype(np.float32) / np.sqrt(dim)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    x *= rng.uniform(0.7, 1.0, (n, 1)).astype(np.float32)
    return x


def exact_top(data, queries, k):
    out = np.empty((len(queries), k), dtype=np.int64)
    for b in range(0, len(queries), 256):
        s = queries[b:b + 256] @ data.T
        top = np.argpartition(-s, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(s, top, axis=1), axis=1)
        out[b:b + 256] = np.take_along_axis(top, order, axis=1)
    return out


def recall(found, truth):
    k = truth.shape[1]
    return np.mean([len(set(f[:k]) & set(t)) / k for f, t in zip(found, truth)])


def run_hnswlib(data, queries, m, efc, ef, k, threads):
    import hnswlib

    index = hnswlib.Index(space="ip", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=m, ef_construction=efc, random_seed=100)
    start, cpu_start = time.perf_counter(), time.process_time()
    index.add_items(data, np.arange(len(data)), num_threads=threads)
    build_s = time.perf_counter() - start
    build_cpu_s = time.process_time() - cpu_start
    index.set_ef(ef)
    index.knn_query(queries[:200], k=k, num_threads=1)  # warm up
    search_1t_s = search_mt_s = float("inf")
    for _ in range(SEARCH_PASSES):  # best of a few passes, as the C++ driver does
        start = time.perf_counter()
        labels, _ = index.knn_query(queries, k=k, num_threads=1)
        search_1t_s = min(search_1t_s, time.perf_counter() - start)
        start = time.perf_counter()
        index.knn_query(queries, k=k, num_threads=threads)
        search_mt_s = min(search_mt_s, time.perf_counter() - start)
    return dict(build_s=build_s, build_cpu_s=build_cpu_s, search_1t_s=search_1t_s,
                search_mt_s=search_mt_s), labels


def run_orvanel(driver, data16, queries, m, efc, ef, k, threads, tmp):
    data_path = os.path.join(tmp, "data.f16")
    query_path = os.path.join(tmp, "queries.f32")
    out_path = os.path.join(tmp, "ids.u64")
    data16.tofile(data_path)
    queries.astype("<f4").tofile(query_path)
    n, dim = data16.shape
    cmd = [driver, data_path, str(n), str(dim), query_path, str(len(queries)), str(m), str(efc),
           str(ef), str(k), str(threads), out_path]
    result = subprocess.run(cmd, check=True, capture_output=True, text=True)
    stats = json.loads(result.stdout.strip().splitlines()[-1])
    ids = np.fromfile(out_path, dtype="<u8").reshape(len(queries), k)
    return stats, ids


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--driver", default="build-bench/benchmarks/orvanel_hnsw_bench")
    p.add_argument("--n", type=int, default=50000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--clusters", type=int, default=500)
    p.add_argument("--queries", type=int, default=5000)
    p.add_argument("--m", type=int, default=32)
    p.add_argument("--ef-construction", type=int, nargs="+", default=[200, 1500])
    p.add_argument("--ef", type=int, default=30)
    p.add_argument("--k", type=int, default=20)
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--repeat", type=int, default=1,
                   help="runs per library and ef_construction, alternating; best figures kept")
    args = p.parse_args()

    rng = np.random.default_rng(args.seed)
    centres = cluster_centres(args.clusters, args.dim, rng)
    data16 = clustered(args.n, centres, rng).astype("<f2")
    data = data16.astype(np.float32)  # both libraries index exactly these values
    queries = clustered(args.queries, centres, rng)  # fresh points of the same clusters
    truth = exact_top(data, queries, args.k)

    print(f"n={args.n} dim={args.dim} M={args.m} ef={args.ef} k={args.k} "
          f"queries={args.queries} threads={args.threads} repeat={args.repeat}")
    header = (f"{'efc':>5} {'lib':>8} {'build s':>8} {'cpu s':>8} {'recall':>7} {'qps 1t':>9} "
              f"{'qps mt':>9}")
    print(header)
    with tempfile.TemporaryDirectory() as tmp:
        for efc in args.ef_construction:
            # The runs alternate and each figure is the best of its runs, so that load from other
            # processes on a shared machine penalises both libraries alike.
            runs = {"orvanel": [], "hnswlib": []}
            for _ in range(args.repeat):
                runs["orvanel"].append(run_orvanel(args.driver, data16, queries, args.m, efc,
                                                   args.ef, args.k, args.threads, tmp))
                runs["hnswlib"].append(run_hnswlib(data, queries, args.m, efc, args.ef, args.k,
                                                   args.threads))
            rows = {}
            for name, results in runs.items():
                def best(key):
                    return min(stats[key] for stats, _ in results)

                rows[name] = dict(build_s=best("build_s"), build_cpu_s=best("build_cpu_s"),
                                  recall=np.mean([recall(ids, truth) for _, ids in results]),
                                  qps_1t=args.queries / best("search_1t_s"),
                                  qps_mt=args.queries / best("search_mt_s"))
                r = rows[name]
                print(f"{efc:>5} {name:>8} {r['build_s']:>8.2f} {r['build_cpu_s']:>8.2f} "
                      f"{r['recall']:>7.4f} "
                      f"{r['qps_1t']:>9.0f} {r['qps_mt']:>9.0f}")
            o, h = rows["orvanel"], rows["hnswlib"]
            print(f"{efc:>5} {'ratio':>8} build ours/hnswlib {o['build_s'] / h['build_s']:.3f} "
                  f"(<= 1.0; cpu {o['build_cpu_s'] / h['build_cpu_s']:.3f}), recall diff {o['recall'] - h['recall']:+.4f} (>= -0.01), "
                  f"qps ours/hnswlib {o['qps_1t'] / h['qps_1t']:.3f} 1t, "
                  f"{o['qps_mt'] / h['qps_mt']:.3f} mt (>= 1.0)")


if __name__ == "__main__":
    main()
