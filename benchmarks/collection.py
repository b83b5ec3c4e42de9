#!/usr/bin/env python3
"""Collection benchmark: what the id layer, the in-place add and the commit cost.

On the build benchmark's synthetic corpus (benchmarks/corpus.py, 20,000 documents by default,
string ids "doc-<i>") with the search benchmark's queries (1,000 of 32 tokens), in one run:

- `Collection.search` of the 1,000 queries (one list) against `batch_search` of the same queries
  on the collection's own index, at k=10 and the default search options; and one query per call,
  `Collection.search` against `Orvanel.search`. Target: overhead <= 5 % at k=10.
- `add` of 1 % of the documents to a collection of the other 99 % against `rebuild()` of all of
  them (a full build). Target: <= 5 % of the build's time.
- `commit()` against `Orvanel.save` of the same index: the first commit (which also writes every
  document's float16 vectors), and one after the 1 % add (the index, the added vectors and the id
  table).
- With --growth: recall@10 (against exact late interaction) of a collection built on 10 % or 50 %
  of the documents and grown to all of them by `add`, against a fresh build; the figures behind
  the advice in `Collection.rebuild`'s docstring.

Times are wall-clock seconds, each the best of --repeats runs where repeated; searches run
interleaved so that other load on the machine hits both sides alike.

    cmake -S . -B build-bench -G Ninja -DORVANEL_BUILD_MODULE=ON && ninja -C build-bench
    PYTHONPATH=build-bench python3 benchmarks/collection.py [--data-dir /tmp/orvanel-corpus] \
        [--n-docs 20000] [--pq-subspaces 32] [--growth]
"""
import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
from search import QUERY_TOKENS, exact_scores, load_corpus  # noqa: E402


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def documents(vectors, token_ids, doclens, first, last):
    """Documents first..last-1 as the lists Collection.add takes."""
    starts = np.concatenate([[0], np.cumsum(doclens)])
    docs = [vectors[starts[i]:starts[i + 1]] for i in range(first, last)]
    types = [token_ids[starts[i]:starts[i + 1]] for i in range(first, last)]
    return [f"doc-{i}" for i in range(first, last)], docs, types


def recall_of(collection, queries, truth):
    hits = collection.search(queries, k=10)
    found = [{int(i[4:]) for i in h.ids} for h in hits]
    return float(np.mean([len(f & set(t.tolist())) / 10 for f, t in zip(found, truth)]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data-dir", default=os.path.join(tempfile.gettempdir(), "orvanel-corpus"))
    parser.add_argument("--n-docs", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--recall-queries", type=int, default=200,
                        help="queries whose exact top 10 is computed (for recall)")
    parser.add_argument("--pq-subspaces", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--growth", action="store_true",
                        help="also measure recall of collections grown from 10 %% and 50 %%")
    args = parser.parse_args()

    from orvanel import Collection

    vectors, token_ids, doclens = load_corpus(args.data_dir, args.n_docs)
    n_docs = len(doclens)
    queries, _ = corpus.make_queries(args.queries, n_docs, query_min_len=QUERY_TOKENS,
                                     query_max_len=QUERY_TOKENS)
    queries = [np.ascontiguousarray(q, dtype=np.float32) for q in queries]
    tokens, offsets = corpus.flatten_queries(queries)
    n = len(queries)
    options = dict(pq_subspaces=args.pq_subspaces)
    print(f"{n_docs} documents, {len(token_ids)} tokens; {n} queries of {QUERY_TOKENS} tokens; "
          f"pq_subspaces={args.pq_subspaces}", flush=True)

    work = tempfile.mkdtemp(prefix="orvanel-collection-bench-")
    try:
        # --- add 1 % against a full build, and the commits ---
        split = n_docs - n_docs // 100
        collection = Collection.create(os.path.join(work, "c"), **options)
        _, build99 = timed(collection.add, *documents(vectors, token_ids, doclens, 0, split))
        _, commit_first = timed(collection.commit)
        _, add1 = timed(collection.add, *documents(vectors, token_ids, doclens, split, n_docs))
        _, commit_after_add = timed(collection.commit)
        index = collection.index
        save_path = os.path.join(work, "saved.orvanel")
        saves = []
        for _ in range(3):
            _, seconds = timed(index.save, save_path)
            saves.append(seconds)
            os.remove(save_path)
        save = min(saves)
        _, rebuild = timed(collection.rebuild)
        print(f"build of 99 %: {build99:.1f} s; add of 1 % ({n_docs - split} documents): "
              f"{add1:.2f} s; rebuild of all: {rebuild:.1f} s", flush=True)
        print(f"  add 1 % / full build: {100 * add1 / rebuild:.2f} % (target <= 5 %)")
        print(f"commit: first {commit_first:.2f} s (with every document's vectors), after the "
              f"1 % add {commit_after_add:.2f} s; save of the index {save:.2f} s", flush=True)
        print(f"  commit after add / save: {commit_after_add / save:.2f} x; first commit / save: "
              f"{commit_first / save:.2f} x")

        # --- search overhead on the rebuilt collection's own index ---
        index = collection.index
        collection.search(queries[:10], k=10)
        batch, coll, single, coll_single = [], [], [], []
        for _ in range(args.repeats):
            batch.append(timed(index.batch_search, tokens, n, 10, offsets=offsets)[1])
            coll.append(timed(collection.search, queries, k=10)[1])
            single.append(timed(lambda: [index.search(q, 10) for q in queries])[1])
            coll_single.append(timed(lambda: [collection.search(q, k=10) for q in queries])[1])
        b, c, s, cs = min(batch), min(coll), min(single), min(coll_single)
        print(f"{n} queries, k=10: batch_search {b:.3f} s, Collection.search {c:.3f} s: "
              f"overhead {100 * (c / b - 1):+.1f} % (target <= 5 %)")
        print(f"  one query per call: Orvanel.search {s:.3f} s, Collection.search {cs:.3f} s: "
              f"overhead {100 * (cs / s - 1):+.1f} %", flush=True)

        if args.growth:
            truth = exact_truth(args, vectors, doclens, queries[:args.recall_queries])
            sample = queries[:args.recall_queries]
            fresh = recall_of(collection, sample, truth)
            print(f"recall@10 over {len(sample)} queries: fresh build {fresh:.3f}", flush=True)
            for share in (0.1, 0.5):
                first = int(n_docs * share)
                grown = Collection.create(os.path.join(work, f"grown{first}"), **options)
                grown.add(*documents(vectors, token_ids, doclens, 0, first))
                step = max(n_docs // 10, 1)
                for start in range(first, n_docs, step):
                    grown.add(*documents(vectors, token_ids, doclens, start,
                                         min(start + step, n_docs)))
                print(f"  built on {100 * share:.0f} %, grown to 100 % by add "
                      f"(changes_since_build {grown.changes_since_build:.1f}): recall "
                      f"{recall_of(grown, sample, truth):.3f}", flush=True)
                del grown
    finally:
        shutil.rmtree(work, ignore_errors=True)


def exact_truth(args, vectors, doclens, queries):
    tokens = np.concatenate(queries)
    digest = hashlib.sha1(tokens.tobytes()).hexdigest()[:12]
    path = os.path.join(args.data_dir, f"scores_{len(queries)}x{QUERY_TOKENS}_{digest}.npy")
    if os.path.exists(path):
        scores = np.load(path)
    else:
        print("computing the exact scores (once; they are cached)...", flush=True)
        scores = exact_scores(vectors, doclens, queries)
        np.save(path, scores)
    return np.argsort(-scores, axis=1, kind="stable")[:, :10]


if __name__ == "__main__":
    main()
