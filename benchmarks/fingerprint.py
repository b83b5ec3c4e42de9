#!/usr/bin/env python3
"""Fingerprints of what the module builds and finds, to show that two versions of the code agree.

For every build setting of a table (each build method, subspace counts, normalisation and
centring on and off, a refused subspace count, explicit TAC and graph options, added and removed
documents) it prints the SHA-256 of the saved index file and of the ids and scores of three kinds
of search. Run it against two builds of the module and compare:

    PYTHONPATH=old/build/dev python3 benchmarks/fingerprint.py > old.txt
    PYTHONPATH=new/build/dev python3 benchmarks/fingerprint.py > new.txt
    diff old.txt new.txt && echo identical
"""
import argparse
import hashlib
import os
import sys
import tempfile
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

from orvanel import Orvanel  # noqa: E402

FAST = dict(tac_n_iter=4, pq_n_iter=4)
SETTINGS = [
    ("arrays", {}),
    ("arrays", dict(pq_subspaces=64)),
    ("arrays", dict(pq_subspaces=16, normalize=False)),
    ("arrays", dict(pq_subspaces=128, center_dataset=False, pq_seed=7)),
    ("arrays", dict(pq_subspaces=7)),
    ("arrays", dict(total_centroids=48, tac_micro_threshold=40, tac_small_threshold=90,
                    hnsw_m=8, ef_construction=64, pq_sample_size=5000)),
    ("files", {}),
    ("files", dict(pq_subspaces=64, normalize=False)),
    ("tac", {}),
    ("tac", dict(pq_subspaces=32, pq_seed=3)),
]


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def tac_inputs(vectors, n_centroids, seed):
    """Centroids (float32) and the id of each token's nearest one by inner product."""
    rng = np.random.default_rng(seed)
    values = vectors.astype(np.float32)
    centroids = values[rng.choice(len(values), n_centroids, replace=False)]
    assignments = np.concatenate([np.argmax(values[i:i + 4096] @ centroids.T, axis=1)
                                  for i in range(0, len(values), 4096)]).astype(np.uint64)
    return centroids, assignments


def describe(index, queries, tokens, offsets, work):
    path = os.path.join(work, "index")
    index.save(path)
    with open(path, "rb") as f:
        file_digest = hashlib.sha256(f.read()).hexdigest()[:16]
    batch = index.batch_search(tokens, len(queries), 10, offsets=offsets, num_threads=1)
    wide = index.batch_search(tokens, len(queries), 30, offsets=offsets, num_threads=1,
                              k_centroids=40, k_docs_to_score=200, alpha=None)
    subset = np.arange(0, index.len, 3)
    one = [index.search(q, k=10, subset=subset) for q in queries[:10]]
    return (f"file {file_digest} batch {digest(*batch)} wide {digest(*wide)} "
            f"subset {digest(*[a for pair in one for a in pair])}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n-docs", type=int, default=600)
    ap.add_argument("--n-queries", type=int, default=40)
    args = ap.parse_args()

    vectors, token_ids, doclens = corpus.make_corpus(args.n_docs + 100, seed=5)
    n_base = int(doclens[:args.n_docs].sum())
    base = (vectors[:n_base], token_ids[:n_base], doclens[:args.n_docs])
    added = (vectors[n_base:], token_ids[n_base:], doclens[args.n_docs:])
    queries, _ = corpus.make_queries(args.n_queries, args.n_docs, seed=5, query_seed=1)
    tokens, offsets = corpus.flatten_queries(queries)

    with tempfile.TemporaryDirectory() as work:
        paths = corpus.write_corpus(work, *base)
        centroids, assignments = tac_inputs(base[0], 96, seed=2)
        tac_paths = [os.path.join(work, "centroids.npy"), os.path.join(work, "assignments.npy")]
        np.save(tac_paths[0], centroids)
        np.save(tac_paths[1], assignments)
        for method, options in SETTINGS:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                if method == "arrays":
                    index = Orvanel.build_from_arrays(*base, **FAST, **options, quiet=True)
                elif method == "files":
                    index = Orvanel.build(*paths, **FAST, **options, quiet=True)
                else:
                    index = Orvanel.build_from_tac(*paths, *tac_paths, pq_n_iter=4, **options,
                                                   quiet=True)
            label = f"{method} {options}"
            print(f"{label}: warnings {len(caught)} {describe(index, queries, tokens, offsets, work)}")
            if (method, options) == SETTINGS[0]:
                grown = index.with_documents(*added, quiet=True)
                print(f"{label} + with_documents: {describe(grown, queries, tokens, offsets, work)}")
                shrunk = grown.without_documents(np.arange(0, grown.len, 7))
                print(f"{label} + without_documents: "
                      f"{describe(shrunk, queries, tokens, offsets, work)}")


if __name__ == "__main__":
    main()
