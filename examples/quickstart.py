"""The main job: build an index over a synthetic corpus, search it, save it and load it back.

Run from the repository root after `pip install .`:  python examples/quickstart.py
"""
import os
import tempfile
import time

import numpy as np

import orvanel


def make_corpus(rng, n_docs=2000, dim=128, n_types=200):
    """Documents of 16 to 64 tokens; each token type has a few sub-clusters of its own."""
    doclens = rng.integers(16, 65, size=n_docs).astype(np.int32)
    n_tokens = int(doclens.sum())
    # Zipf-like token-type frequencies, as in natural text.
    weights = 1.0 / np.arange(1, n_types + 1)
    token_ids = rng.choice(n_types, size=n_tokens, p=weights / weights.sum()).astype(np.uint32)
    centres = rng.standard_normal((n_types, 4, dim)).astype(np.float32)
    sub = rng.integers(0, 4, size=n_tokens)
    vectors = centres[token_ids, sub] + 0.35 * rng.standard_normal((n_tokens, dim))
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors.astype(np.float16), token_ids, doclens


def exact_top(documents, query, k):
    """Brute-force late interaction: for every query token its best inner product, summed."""
    scores = np.array([(query @ doc.T).max(axis=1).sum() for doc in documents])
    order = np.argsort(-scores, kind="stable")[:k]
    return order, scores[order]


def main() -> None:
    rng = np.random.default_rng(0)
    vectors, token_ids, doclens = make_corpus(rng)
    print(f"corpus: {len(doclens)} documents, {len(token_ids)} tokens, dim {vectors.shape[1]}, "
          f"{len(np.unique(token_ids))} token types")
    print("recommended build parameters:", orvanel.auto_build_params(token_ids))

    # Vectors go in as the uint16 bit patterns of their float16 values.
    start = time.perf_counter()
    index = orvanel.Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens)
    print(f"\nbuilt {index!r} in {time.perf_counter() - start:.1f} s: {index.len} documents, "
          f"{index.n_tokens} tokens, dim {index.dim}, {index.n_centroids} centroids")
    index.print_space_usage()

    # Queries: a few tokens of a document, perturbed, so that the document should come first.
    documents = np.split(vectors.astype(np.float32), np.cumsum(doclens)[:-1])
    queries = []
    for doc in rng.choice(len(documents), size=5, replace=False):
        rows = documents[doc][:16]
        noisy = rows + 0.05 * rng.standard_normal(rows.shape)
        queries.append((doc, np.ascontiguousarray(noisy, dtype=np.float32)))

    hits = 0
    for doc, query in queries:
        scores, ids = index.search(query, k=10)
        exact_ids, exact_scores = exact_top(documents, query, 10)
        hits += len(set(ids.tolist()) & set(exact_ids.tolist()))
        print(f"\nquery near document {doc} ({len(query)} tokens)")
        print("  orvanel top 3:", [(int(i), round(float(s), 3)) for i, s in zip(ids[:3], scores[:3])])
        print("  exact   top 3:",
              [(int(i), round(float(s), 3)) for i, s in zip(exact_ids[:3], exact_scores[:3])])
    print(f"\nrecall@10 against exact brute force: {hits / (10 * len(queries)):.2f}")

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "corpus.orvanel")
        index.save(path)
        loaded = orvanel.Orvanel.load(path)
        print(f"\nsaved {os.path.getsize(path)} bytes, loaded {loaded!r}")
        same = all(np.array_equal(index.search(q, k=10)[1], loaded.search(q, k=10)[1])
                   for _, q in queries)
        print("loaded index answers the same:", same)


if __name__ == "__main__":
    main()
