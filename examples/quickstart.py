"""The main job: a first look at orvanel.

Run from the repository root after `pip install .`:  python examples/quickstart.py
"""
import inspect

import numpy as np

import orvanel


def main() -> None:
    print("orvanel exports:", orvanel.__all__)

    # Token-Aware Clustering on its own: settings now, training on .npy files later.
    tac = orvanel.Tac(4096, n_iter=10)
    print("Tac signature:", inspect.signature(orvanel.Tac))
    print(repr(tac))
    print(repr(orvanel.Tac()))

    # A tiny synthetic corpus in the shapes the index takes: f16 token vectors (passed as their
    # uint16 bit patterns), one token-type id per token and one length per document.
    rng = np.random.default_rng(0)
    doclens = rng.integers(5, 40, size=100).astype(np.int32)
    n_tokens = int(doclens.sum())
    vectors = rng.standard_normal((n_tokens, 128)).astype(np.float16).view(np.uint16)
    token_ids = rng.integers(0, 50, size=n_tokens).astype(np.uint32)
    print(f"corpus: {len(doclens)} documents, {n_tokens} tokens, dim {vectors.shape[1]}, "
          f"{len(np.unique(token_ids))} token types")


if __name__ == "__main__":
    main()
