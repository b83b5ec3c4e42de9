#!/usr/bin/env python3
"""Search benchmark: recall@10 and throughput against exact brute-force late interaction.

On the build benchmark's synthetic corpus (benchmarks/corpus.py, 20,000 documents by default)
with 1,000 queries of 32 tokens drawn near documents:

- the exact top 10 of every query by brute-force late interaction over all documents, computed
  once with NumPy from the original f16 vectors and cached next to the corpus;
- orvanel's recall@10 and queries per second with num_threads=1 and with the shared pool;
- the brute-force queries per second, measured in the same run on a few queries, with NumPy's
  BLAS on all threads and (with threadpoolctl installed) on one thread;
- the time of each stage on one thread (graph probes, candidate gathering, re-ranking), from the
  C++ driver benchmarks/search_bench.cpp;
- the recall / throughput trade-off of k_centroids, k_docs_to_score, alpha and beta.

With --pq-subspaces M1,M2,... it compares indexes of those numbers of PQ subspaces instead (each
built once and cached): per M, the bytes per token, recall@10 and single-thread QPS at the default
search parameters and at a few deeper settings, with QPS as a ratio to the M=32 index at the
defaults, measured in the same run.

    cmake -S . -B build-bench -G Ninja -DORVANEL_BUILD_BENCHMARKS=ON -DORVANEL_BUILD_MODULE=ON
    ninja -C build-bench orvanel_module orvanel_search_bench
    PYTHONPATH=build-bench python3 benchmarks/search.py [--data-dir /tmp/orvanel-corpus]
        [--pq-subspaces 16,32,64,128]
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

QUERY_TOKENS = 32

def load_corpus(directory, n_docs):
    paths = [os.path.join(directory, n) for n in ("vectors.npy", "token_ids.npy", "doclens.npy")]
    if not all(os.path.exists(p) for p in paths):
        print(f"generating {n_docs} documents into {directory}...", flush=True)
        corpus.write_corpus(directory, *corpus.make_corpus(n_docs))
    vectors, token_ids, doclens = (np.load(p) for p in paths)
    if len(doclens) != n_docs:
        sys.exit(f"{directory} holds {len(doclens)} documents, not {n_docs}")
    return vectors, token_ids, doclens


def load_index(directory, vectors, token_ids, doclens, pq_subspaces=32, ef_construction=None):
    from orvanel import Orvanel

    name = "index.orvanel" if pq_subspaces == 32 else f"index_m{pq_subspaces}.orvanel"
    options = dict(pq_subspaces=pq_subspaces)
    if ef_construction is not None:
        name = name.replace(".orvanel", f"_ef{ef_construction}.orvanel")
        options["ef_construction"] = ef_construction
    path = os.path.join(directory, name)
    if os.path.exists(path):
        return Orvanel.load(path), path
    print(f"building the index with pq_subspaces={pq_subspaces} (once; it is cached)...",
          flush=True)
    start = time.perf_counter()
    index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, quiet=True,
                                      **options)
    print(f"  built in {time.perf_counter() - start:.0f} s", flush=True)
    index.save(path)
    return index, path


def exact_scores(vectors, doclens, queries, block_tokens=1 << 15):
    """Late-interaction score of every query (all QUERY_TOKENS long) against every document,
    from the original f16 vectors; -inf for documents without tokens. Blocks of whole documents
    against all query tokens at once, the per-document maxima by reduceat, summed per query."""
    tokens = np.concatenate(queries)
    n_queries = len(queries)
    starts = np.concatenate([[0], np.cumsum(doclens)]).astype(np.int64)
    scores = np.full((n_queries, len(doclens)), -np.inf, dtype=np.float32)
    nonempty = np.flatnonzero(doclens > 0)
    d = 0
    while d < len(nonempty):
        # Whole documents up to about block_tokens tokens.
        first, last = nonempty[d], d
        while (last + 1 < len(nonempty)
               and starts[nonempty[last + 1] + 1] - starts[first] <= block_tokens):
            last += 1
        docs = nonempty[d:last + 1]
        block = vectors[starts[first]:starts[docs[-1] + 1]].astype(np.float32)
        maxima = np.maximum.reduceat(tokens @ block.T, starts[docs] - starts[first], axis=1)
        scores[:, docs] = maxima.reshape(n_queries, QUERY_TOKENS, len(docs)).sum(axis=1)
        d = last + 1
    return scores


def exact_top(vectors, doclens, queries, k, block_tokens=1 << 15):
    """Exact late-interaction top k of every query (ties by the smaller id)."""
    scores = exact_scores(vectors, doclens, queries, block_tokens)
    top = np.argsort(-scores, axis=1, kind="stable")[:, :k]
    return top


def brute_force_qps(vectors, doclens, queries, threads=None):
    """Queries per second of NumPy brute force, after one untimed query (the first pays for the
    fresh pages of its result matrices). threads=1 limits the BLAS to one thread, when
    threadpoolctl is installed; None returns None then."""
    if threads is not None:
        try:
            from threadpoolctl import threadpool_limits
        except ImportError:
            return None
        with threadpool_limits(limits=threads):
            return brute_force_qps(vectors, doclens, queries)
    starts = np.concatenate([[0], np.cumsum(doclens)])
    all_tokens = vectors.astype(np.float32)
    nonempty = doclens > 0

    def top10(q):
        sims = q @ all_tokens.T
        maxima = np.maximum.reduceat(sims, starts[:-1][nonempty], axis=1)
        return np.argsort(-maxima.sum(axis=0))[:10]

    top10(queries[0])
    start = time.perf_counter()
    for q in queries:
        top10(q)
    return len(queries) / (time.perf_counter() - start)


def recall(found, truth):
    hits = sum(len(set(f[f != 4294967295].tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def run_search(index, tokens, offsets, n, threads, **params):
    start = time.perf_counter()
    _, ids = index.batch_search(tokens, n, 10, offsets=offsets, num_threads=threads, **params)
    return ids, n / (time.perf_counter() - start)


# Search settings of the comparison across numbers of subspaces: the defaults, then deeper ones
# that re-rank more candidates (which more precise codes can turn into recall).
SUBSPACE_SETTINGS = (
    dict(),
    dict(k_docs_to_score=1000),
    dict(k_centroids=40, k_docs_to_score=1000),
    dict(k_centroids=40, k_docs_to_score=2000, alpha=None),
)


def compare_subspaces(args, vectors, token_ids, doclens, tokens, offsets, truth, subspaces):
    n = len(offsets) - 1
    indexes = {m: load_index(args.data_dir, vectors, token_ids, doclens, m, args.ef_construction)[0]
               for m in subspaces}
    # Every QPS is measured `repeats` times, interleaved across the indexes, and the best run
    # kept: the machine is shared, and a burst of other work should not decide a comparison.
    # QPS/cpu divides by the process's CPU time instead of wall time (the search runs on the
    # calling thread alone), which waiting for a core does not inflate.
    results = {}
    for _ in range(args.repeats):
        for m, index in indexes.items():
            for i, params in enumerate(SUBSPACE_SETTINGS):
                cpu_start = time.process_time()
                ids, qps = run_search(index, tokens, offsets, n, 1, **params)
                cpu_qps = n / max(time.process_time() - cpu_start, 1e-9)
                prev = results.get((m, i), (0.0, 0.0, 0.0))
                results[(m, i)] = (recall(ids, truth), max(qps, prev[1]), max(cpu_qps, prev[2]))
    base = results[(32, 0)] if 32 in indexes else None
    print(f"\n{n} queries of {QUERY_TOKENS} tokens, single thread, best of {args.repeats}; ratios "
          f"against M=32 at the defaults"
          + ("" if base is None else f" ({base[1]:.1f} QPS, {base[2]:.1f} QPS/cpu)"))
    print(f"{'M':>4}{'bytes/token':>12}  {'parameters':<44}{'recall@10':>10}{'QPS':>8}"
          f"{'x M=32':>8}{'QPS/cpu':>9}{'x M=32':>8}")
    for m, index in indexes.items():
        token_bytes = 4 + m + 2  # centroid id, M code bytes, the f16 norm (normalize is on)
        for i, params in enumerate(SUBSPACE_SETTINGS):
            rec, qps, cpu_qps = results[(m, i)]
            label = ", ".join(f"{k}={v}" for k, v in params.items()) or "defaults"
            ratios = ("", "") if base is None else (f"{qps / base[1]:>8.2f}",
                                                   f"{cpu_qps / base[2]:>8.2f}")
            print(f"{m:>4}{token_bytes:>12}  {label:<44}{rec:>10.3f}{qps:>8.1f}{ratios[0]}"
                  f"{cpu_qps:>9.1f}{ratios[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "orvanel-corpus"))
    parser.add_argument("--n-docs", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--driver", default=os.path.join(os.path.dirname(HERE), "build-bench",
                                                         "benchmarks", "orvanel_search_bench"))
    parser.add_argument("--pq-subspaces", default=None,
                        help="comma-separated numbers of PQ subspaces to compare, e.g. 16,32,64")
    parser.add_argument("--ef-construction", type=int, default=None,
                        help="with --pq-subspaces: the indexes' ef_construction (the build's "
                             "default when omitted; a smaller one builds much faster and changes "
                             "only the centroid graph, the same for every M)")
    parser.add_argument("--repeats", type=int, default=2,
                        help="timed runs per index and setting with --pq-subspaces (best kept)")
    args = parser.parse_args()

    vectors, token_ids, doclens = load_corpus(args.data_dir, args.n_docs)
    queries, _ = corpus.make_queries(args.queries, args.n_docs, query_min_len=QUERY_TOKENS,
                                     query_max_len=QUERY_TOKENS)
    queries = [np.ascontiguousarray(q, dtype=np.float32) for q in queries]
    tokens, offsets = corpus.flatten_queries(queries)

    # Keyed by the queries' bytes, so that a change of the generator never reuses stale truth.
    digest = hashlib.sha1(tokens.tobytes()).hexdigest()[:12]
    truth_path = os.path.join(args.data_dir, f"truth_{args.queries}x{QUERY_TOKENS}_{digest}.npy")
    if os.path.exists(truth_path):
        truth = np.load(truth_path)
    else:
        print("computing the exact top 10 (once; it is cached)...", flush=True)
        truth = exact_top(vectors, doclens, queries, 10)
        np.save(truth_path, truth)

    if args.pq_subspaces is not None:
        subspaces = [int(m) for m in args.pq_subspaces.split(",")]
        compare_subspaces(args, vectors, token_ids, doclens, tokens, offsets, truth, subspaces)
        return

    index, index_path = load_index(args.data_dir, vectors, token_ids, doclens)
    n = len(queries)
    print(f"\n{index!r}, {index.n_tokens} tokens; {n} queries of {QUERY_TOKENS} tokens")
    brute_qps = brute_force_qps(vectors, doclens, queries[:5])
    brute_qps_1 = brute_force_qps(vectors, doclens, queries[:5], threads=1)
    ids, qps1 = run_search(index, tokens, offsets, n, 1)
    _, qps0 = run_search(index, tokens, offsets, n, 0)
    print(f"{'':<34}{'recall@10':>10}{'QPS':>10}{'x brute':>10}")
    print(f"{'brute force (NumPy, all threads)':<34}{1.0:>10.3f}{brute_qps:>10.1f}{1.0:>10.1f}")
    if brute_qps_1 is not None:
        print(f"{'brute force (NumPy, 1 thread)':<34}{1.0:>10.3f}{brute_qps_1:>10.1f}"
              f"{brute_qps_1 / brute_qps:>10.1f}")
    print(f"{'orvanel num_threads=1':<34}{recall(ids, truth):>10.3f}{qps1:>10.1f}"
          f"{qps1 / brute_qps:>10.1f}")
    print(f"{'orvanel shared pool':<34}{recall(ids, truth):>10.3f}{qps0:>10.1f}"
          f"{qps0 / brute_qps:>10.1f}")
    like_for_like = ("" if brute_qps_1 is None else
                     f" ({qps1 / brute_qps_1:.0f} x brute force on one thread)")
    print(f"# targets: recall@10 >= 0.95: {recall(ids, truth):.3f}; "
          f"single-thread >= 100 x brute force: {qps1 / brute_qps:.0f} x{like_for_like}")

    if os.path.exists(args.driver):
        qpath = os.path.join(args.data_dir, "bench_queries.npy")
        opath = os.path.join(args.data_dir, "bench_offsets.npy")
        np.save(qpath, tokens)
        np.save(opath, offsets)
        out = subprocess.run([args.driver, index_path, qpath, opath, "10", "20", "500"],
                             capture_output=True, text=True, check=True)
        import json
        t = json.loads(out.stdout.strip().splitlines()[-1])
        stages = [("graph probes", t["probes"]),
                  ("candidate gathering and cut", t["first_stage"] - t["probes"]),
                  ("query tables and re-ranking", t["total"] - t["first_stage"])]
        print(f"\nper-stage time on one thread (ms per query, share of {1000 * t['total'] / n:.2f} ms):")
        for name, seconds in stages:
            print(f"  {name:<30}{1000 * seconds / n:>8.3f}{100 * seconds / t['total']:>7.1f}%")
    else:
        print(f"\n(no per-stage times: build {args.driver} first)")

    print("\ntrade-off on one thread (one parameter changed from the defaults):")
    print(f"{'parameters':<28}{'recall@10':>10}{'QPS':>10}")
    for params in (dict(), dict(k_centroids=10), dict(k_centroids=40), dict(k_docs_to_score=100),
                   dict(k_docs_to_score=1000), dict(alpha=None), dict(alpha=0.2),
                   dict(beta=10), dict(beta=50), dict(k_centroids=10, k_docs_to_score=200,
                                                      beta=20)):
        ids, qps = run_search(index, tokens, offsets, n, 1, **params)
        label = ", ".join(f"{k}={v}" for k, v in params.items()) or "defaults"
        print(f"{label:<28}{recall(ids, truth):>10.3f}{qps:>10.1f}")


if __name__ == "__main__":
    main()
