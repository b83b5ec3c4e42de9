#!/usr/bin/env python3
"""Living-index benchmark: adding and removing documents without a rebuild, and searching a subset.

On the build benchmark's synthetic corpus (benchmarks/corpus.py, 20,000 documents by default) with
the search benchmark's queries (1,000 of 32 tokens), measured in one run:

- the full build of every document (the baseline: its time, and its recall@10 against the exact
  late-interaction top 10 over all documents);
- a build on the first 80 % of the documents, then `with_documents` adding the other 20 %: its
  time as a share of the full build's, the recall@10 of the grown index against the same exact
  top 10, and the share of the added tokens placed on a centroid other than their exact nearest
  (on a sample of the added tokens, read back from the saved index);
- `without_documents` of a random 10 % of the documents, as a share of the full build's time;
- a `subset` of a random 10 % of the documents: recall@10 against the exact top 10 within the
  subset, next to the unfiltered recall, and the queries per second of both on one thread.

All of it for each number of PQ subspaces that --pq-subspaces lists (default 64, which the README
recommends at dim 128 for recall@10 >= 0.97), each ending with the targets, met or missed.

Times are wall-clock and process CPU seconds (all threads); on a shared machine compare the CPU
ratios too. The exact scores of every query against every document are cached next to the
corpus.

    cmake -S . -B build-bench -G Ninja -DORVANEL_BUILD_MODULE=ON && ninja -C build-bench
    PYTHONPATH=build-bench python3 benchmarks/living.py [--data-dir /tmp/orvanel-corpus] \
        [--pq-subspaces 64,32]
"""
import argparse
import hashlib
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
from search import QUERY_TOKENS, exact_scores, load_corpus, recall  # noqa: E402

SENTINEL_ID = 4294967295


def timed(fn, *args, **kwargs):
    """(result, wall seconds, process CPU seconds)."""
    wall, cpu = time.perf_counter(), time.process_time()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - wall, time.process_time() - cpu


def top10(scores):
    return np.argsort(-scores, axis=1, kind="stable")[:, :10]


class IndexFile:
    """The parts of a saved index this benchmark reads: the f16 centroids, the dataset mean and
    the centroid id of every stored token."""

    def __init__(self, path):
        self.data = np.fromfile(path, dtype=np.uint8)
        self.at = 0
        for _ in range(self.u64()):  # graph levels
            self.seq(np.uint32), self.seq(np.uint64)
            if self.u8():
                self.seq(np.uint64)
            self.u64(), self.u64()
        self.seq(np.uint64)
        n_centroids = self.u64()
        centroids = self.seq(np.float16)
        dim = self.u64()
        self.centroids = centroids.reshape(n_centroids, dim)
        self.u64(), self.u64()  # m, entry point
        self.seq(np.uint32), self.seq(np.uint64)  # inverted lists
        self.codes = self.seq(np.uint8)
        self.doc_offsets = self.seq(np.uint64).astype(np.int64)
        self.u64(), self.u64()  # token_dim, dsub
        self.u64(), self.seq(np.float32), self.u64()  # coarse centroids as f32
        n_codebooks = self.u64()
        for _ in range(n_codebooks):
            self.u64(), self.seq(np.float32), self.u64()
        normalize = self.u8()
        self.token_bytes = 4 + n_codebooks + 2 * normalize
        self.u64()  # max_doc_len
        self.mean = self.seq(np.float32) if self.u8() else None

    def u8(self):
        self.at += 1
        return int(self.data[self.at - 1])

    def u64(self):
        self.at += 8
        return int(self.data[self.at - 8:self.at].view(np.uint64)[0])

    def seq(self, dtype):
        n = self.u64()
        size = n * np.dtype(dtype).itemsize
        self.at += size
        return self.data[self.at - size:self.at].view(dtype)

    def centroid_ids(self, doc):
        begin, end = self.doc_offsets[doc], self.doc_offsets[doc + 1]
        n = (end - begin) // self.token_bytes
        return self.codes[begin:begin + 4 * n].view(np.uint32)


def non_nearest_share(index, path, vectors, doclens, first_doc, sample, seed=5):
    """Share of a random sample of the tokens of documents first_doc onwards that the saved
    index stores on a centroid farther than their exact nearest (squared Euclidean distance,
    after centring as the index did)."""
    index.save(path)
    parts = IndexFile(path)
    starts = np.concatenate([[0], np.cumsum(doclens)]).astype(np.int64)
    stored = np.concatenate([parts.centroid_ids(d) for d in range(first_doc, len(doclens))])
    rows = np.random.default_rng(seed).choice(len(stored), min(sample, len(stored)),
                                              replace=False)
    tokens = vectors[starts[first_doc]:][rows].astype(np.float32)
    if parts.mean is not None:
        tokens = (tokens - parts.mean).astype(np.float16).astype(np.float32)
    centroids = parts.centroids.astype(np.float64)
    norms = (centroids ** 2).sum(axis=1)
    worse = 0
    for b in range(0, len(tokens), 256):
        x = tokens[b:b + 256].astype(np.float64)
        dist = norms[None, :] - 2.0 * x @ centroids.T + (x ** 2).sum(axis=1)[:, None]
        got = dist[np.arange(len(x)), stored[rows[b:b + 256]]]
        worse += int(np.sum(got > dist.min(axis=1) + 1e-6 * np.abs(dist.min(axis=1)) + 1e-9))
    return worse / len(tokens), len(tokens)


def search_qps(index, tokens, offsets, n, repeats, **params):
    """(doc ids, best queries per second of `repeats` runs on one thread)."""
    best, ids = 0.0, None
    for _ in range(repeats):
        start = time.perf_counter()
        _, ids = index.batch_search(tokens, n, 10, offsets=offsets, num_threads=1, **params)
        best = max(best, n / (time.perf_counter() - start))
    return ids, best


def measure(args, m, vectors, token_ids, doclens, tokens, offsets, n, truth, scores):
    """Every figure of one number of PQ subspaces, printed as a table and the targets."""
    from orvanel import Orvanel

    n_docs = len(doclens)
    split = int(0.8 * n_docs)
    split_tokens = int(doclens[:split].sum())
    print(f"\n## pq_subspaces={m}", flush=True)
    full, full_wall, full_cpu = timed(Orvanel.build_from_arrays, vectors.view(np.uint16),
                                      token_ids, doclens, pq_subspaces=m, quiet=True)
    print(f"full build: {full_wall:.1f} s wall, {full_cpu:.1f} s CPU; {full!r}", flush=True)
    base, base_wall, base_cpu = timed(Orvanel.build_from_arrays,
                                      vectors[:split_tokens].view(np.uint16),
                                      token_ids[:split_tokens], doclens[:split], pq_subspaces=m,
                                      quiet=True)
    print(f"build on {split} documents: {base_wall:.1f} s wall, {base_cpu:.1f} s CPU", flush=True)
    grown, add_wall, add_cpu = timed(base.with_documents, vectors[split_tokens:].view(np.uint16),
                                     token_ids[split_tokens:], doclens[split:])

    rng = np.random.default_rng(11)
    removed = rng.choice(n_docs, n_docs // 10, replace=False)
    removals = [timed(grown.without_documents, removed) for _ in range(args.repeats)]
    remove_wall = min(r[1] for r in removals)
    remove_cpu = min(r[2] for r in removals)

    _, full_ids = full.batch_search(tokens, n, 10, offsets=offsets)
    _, grown_ids = grown.batch_search(tokens, n, 10, offsets=offsets)
    full_recall, grown_recall = recall(full_ids, truth), recall(grown_ids, truth)

    with tempfile.TemporaryDirectory() as tmp:
        share, checked = non_nearest_share(grown, os.path.join(tmp, "grown.orvanel"), vectors,
                                           doclens, split, args.token_sample)

    subset = np.sort(rng.choice(n_docs, n_docs // 10, replace=False))
    subset_scores = np.full_like(scores, -np.inf)
    subset_scores[:, subset] = scores[:, subset]
    subset_truth = top10(subset_scores)
    all_ids, all_qps = search_qps(full, tokens, offsets, n, args.repeats)
    sub_ids, sub_qps = search_qps(full, tokens, offsets, n, args.repeats, subset=subset)
    assert np.all(np.isin(sub_ids[sub_ids != SENTINEL_ID], subset))
    all_recall, sub_recall = recall(all_ids, truth), recall(sub_ids, subset_truth)

    print(f"\n{'':<44}{'wall s':>8}{'CPU s':>8}{'wall %':>8}{'CPU %':>8}")
    for label, wall, cpu in (("full build", full_wall, full_cpu),
                             (f"build on {split} documents", base_wall, base_cpu),
                             (f"with_documents: {n_docs - split} documents", add_wall, add_cpu),
                             (f"without_documents: {len(removed)} documents", remove_wall,
                              remove_cpu)):
        print(f"{label:<44}{wall:>8.2f}{cpu:>8.2f}{100 * wall / full_wall:>8.2f}"
              f"{100 * cpu / full_cpu:>8.2f}")
    print("\nrecall@10 against the exact top 10 of all documents:")
    print(f"  full build {full_recall:.3f}, 80 % build + with_documents {grown_recall:.3f}")
    print(f"added tokens on a centroid other than their exact nearest: {100 * share:.3f} % "
          f"(of {checked} sampled)")
    print(f"\nsubset of {len(subset)} documents, one thread:")
    print(f"  unfiltered: recall@10 {all_recall:.3f} (exact top 10 of all), {all_qps:.1f} QPS")
    print(f"  subset:     recall@10 {sub_recall:.3f} (exact top 10 within it), {sub_qps:.1f} QPS")
    checks = (
        (f"grown recall >= full - 0.02: {grown_recall:.3f} >= {full_recall - 0.02:.3f}",
         grown_recall >= full_recall - 0.02),
        (f"addition <= 10 % of the full build: {100 * add_wall / full_wall:.1f} % wall, "
         f"{100 * add_cpu / full_cpu:.1f} % CPU", add_wall <= 0.10 * full_wall),
        (f"removing 10 % <= 2 % of the full build: {100 * remove_wall / full_wall:.2f} % wall, "
         f"{100 * remove_cpu / full_cpu:.2f} % CPU", remove_wall <= 0.02 * full_wall),
        (f"subset recall >= unfiltered - 0.02: {sub_recall:.3f} >= {all_recall - 0.02:.3f}",
         sub_recall >= all_recall - 0.02),
        (f"subset QPS >= unfiltered: {sub_qps:.1f} vs {all_qps:.1f}", sub_qps >= all_qps),
        (f"added tokens on a non-nearest centroid <= 1 %: {100 * share:.3f} %", share <= 0.01),
    )
    print(f"\n# targets at pq_subspaces={m} (wall-clock times):")
    for text, met in checks:
        print(f"#  {'met   ' if met else 'MISSED'} {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "orvanel-corpus"))
    parser.add_argument("--n-docs", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--pq-subspaces", default="64",
                        help="comma-separated numbers of PQ subspaces, each measured in turn")
    parser.add_argument("--token-sample", type=int, default=20000,
                        help="added tokens checked against their exact nearest centroid")
    parser.add_argument("--repeats", type=int, default=3, help="runs per timed search or removal")
    args = parser.parse_args()

    vectors, token_ids, doclens = load_corpus(args.data_dir, args.n_docs)
    n_docs = len(doclens)
    queries, _ = corpus.make_queries(args.queries, n_docs, query_min_len=QUERY_TOKENS,
                                     query_max_len=QUERY_TOKENS)
    queries = [np.ascontiguousarray(q, dtype=np.float32) for q in queries]
    tokens, offsets = corpus.flatten_queries(queries)
    n = len(queries)
    digest = hashlib.sha1(tokens.tobytes()).hexdigest()[:12]
    scores_path = os.path.join(args.data_dir, f"scores_{n}x{QUERY_TOKENS}_{digest}.npy")
    if os.path.exists(scores_path):
        scores = np.load(scores_path)
    else:
        print("computing the exact scores (once; they are cached)...", flush=True)
        scores = exact_scores(vectors, doclens, queries)
        np.save(scores_path, scores)
    truth = top10(scores)
    print(f"{n_docs} documents, {len(token_ids)} tokens; {n} queries of {QUERY_TOKENS} tokens",
          flush=True)
    for m in (int(x) for x in args.pq_subspaces.split(",")):
        measure(args, m, vectors, token_ids, doclens, tokens, offsets, n, truth, scores)


if __name__ == "__main__":
    main()
