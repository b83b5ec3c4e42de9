"""Small synthetic corpora for the tests: token vectors clustered around per-type means."""

import numpy as np


def make_corpus(n_docs=60, dim=32, n_types=6, seed=0, min_len=4, max_len=24):
    """Returns (vectors as float16 [N, dim], token_ids uint32 [N], doclens int32 [n_docs])."""
    rng = np.random.default_rng(seed)
    doclens = rng.integers(min_len, max_len + 1, n_docs).astype(np.int32)
    n = int(doclens.sum())
    token_ids = rng.integers(0, n_types, n).astype(np.uint32)
    means = rng.normal(size=(n_types, dim)).astype(np.float32)
    vectors = means[token_ids] + 0.3 * rng.normal(size=(n, dim)).astype(np.float32) + 0.5
    return vectors.astype(np.float16), token_ids, doclens


def write_corpus(directory, vectors, token_ids, doclens):
    """Writes the three .npy inputs of a build and returns their paths as str."""
    paths = [str(directory / name) for name in ("vectors.npy", "token_ids.npy", "doclens.npy")]
    for path, array in zip(paths, (vectors, token_ids, doclens)):
        np.save(path, array)
    return paths


# Options that keep test builds fast.
FAST = dict(tac_n_iter=3, pq_n_iter=3, hnsw_m=8, ef_construction=32)
