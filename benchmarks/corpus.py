#!/usr/bin/env python3
"""Synthetic multi-vector corpora and queries for the build and search benchmarks.

The generator imitates the token embeddings of a late-interaction encoder:

- Token types follow a Zipf-Mandelbrot law over a fixed vocabulary, so a few types (punctuation,
  function words) are very frequent and most are rare. Type ids are a random permutation of the
  frequency ranks.
- Every type has a unit mean direction; all means lean towards one shared direction, as real
  encoders' outputs do (which is what centring removes).
- A type has several senses (sub-clusters) around its mean, more for frequent types, picked with
  decreasing probability.
- Every document has a topic. A share of its tokens comes from a topic-specific vocabulary of
  content words, and every token vector is shifted towards the topic's direction, so documents of
  one topic are closer to each other under late interaction than to the rest.
- A token vector is normalize(sense centre + topic shift + noise): unit norm, like the encoders'
  normalised outputs, stored as float16.

Queries are drawn like documents from a source document: a share of their tokens repeats types
(and usually senses) of the source document, the rest are drawn from the source's topic and the
global distribution; all carry the source's topic shift and fresh noise. The source document is a
plausible relevant answer, not a certain one: on the default 20,000-document corpus it is the exact
late-interaction top hit for about three queries in four and usually within the top 10. Exact
ground truth is for the search benchmark to compute.

Everything is deterministic in the seed. Documents are generated in fixed blocks of
`BLOCK_DOCS` documents, each with its own generator, so a corpus of n documents is a prefix of
any larger corpus of the same seed, and queries can regenerate their source documents' tokens.

CLI:
    python3 benchmarks/corpus.py OUT_DIR [--n-docs 20000] [--seed 0] [--queries 1000]

writes OUT_DIR/vectors.npy (float16 [N, 128]), token_ids.npy (uint32 [N]), doclens.npy
(int32 [n_docs]) and, with --queries, queries.npy (float32 [total_query_tokens, 128]),
query_offsets.npy (uint64 [n_queries + 1], the ragged offsets of batch_search) and
query_sources.npy (int64 [n_queries], each query's source document).
"""
import argparse
import dataclasses
import os
import sys
import time

import numpy as np

BLOCK_DOCS = 1024
MAX_SENSES = 8

# Streams of the seed sequence: the model, document blocks, queries.
_MODEL_STREAM = 0
_DOC_STREAM = 1
_QUERY_STREAM = 2


@dataclasses.dataclass(frozen=True)
class CorpusParams:
    """Parameters of the generator. The defaults give about 106 tokens per document."""

    dim: int = 128
    n_types: int = 30000          # vocabulary size
    zipf_s: float = 1.0           # Zipf-Mandelbrot exponent of the type frequencies
    zipf_shift: float = 2.7       # Mandelbrot offset of the ranks
    anisotropy: float = 0.5       # weight of the direction shared by all type means
    sense_spread: float = 0.45    # distance of a sense centre from its type mean (unnormalised)
    n_topics: int = 400
    topic_vocab: int = 300        # content-word types per topic
    topic_share: float = 0.3      # share of a document's tokens drawn from its topic's vocabulary
    topic_weight: float = 0.25    # shift of every token towards its document's topic
    noise: float = 0.4            # per-token noise (norm before normalising)
    min_len: int = 32
    max_len: int = 180
    query_min_len: int = 8
    query_max_len: int = 32
    query_overlap: float = 0.35   # share of query tokens repeating a type of the source document
    seed: int = 0


def _unit_rows(x):
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def _gauss(rng, n, dim, norm=1.0):
    """n x dim Gaussian rows whose expected norm is about `norm`."""
    return rng.standard_normal((n, dim), dtype=np.float32) * np.float32(norm / np.sqrt(dim))


class CorpusModel:
    """The fixed part of a corpus: type frequencies, means, senses, topics."""

    def __init__(self, params=CorpusParams()):
        self.params = params
        s = params
        rng = np.random.default_rng([s.seed, _MODEL_STREAM])
        ranks = np.arange(1, s.n_types + 1, dtype=np.float64)
        p = (ranks + s.zipf_shift) ** -s.zipf_s
        self.rank_p = p / p.sum()
        self.rank_cdf = np.cumsum(self.rank_p)
        self.rank_cdf[-1] = 1.0
        # Type id of every frequency rank.
        self.rank_to_id = rng.permutation(s.n_types).astype(np.uint32)

        common = _unit_rows(rng.standard_normal((1, s.dim)).astype(np.float32))[0]
        means = _unit_rows(_gauss(rng, s.n_types, s.dim) + np.float32(s.anisotropy) * common)

        # Frequent types have more senses: 1 + log2(1 + expected count per vocabulary size).
        n_senses = 1 + np.floor(np.log2(1.0 + self.rank_p * s.n_types)).astype(np.int64)
        self.n_senses = np.minimum(n_senses, MAX_SENSES)
        self.sense_start = np.concatenate([[0], np.cumsum(self.n_senses)[:-1]])
        owner = np.repeat(np.arange(s.n_types), self.n_senses)
        self.senses = _unit_rows(means[owner] + _gauss(rng, len(owner), s.dim, s.sense_spread))
        # Sense k of a type with n senses is picked with probability proportional to 1 / (k + 1).
        w = 1.0 / np.arange(1, MAX_SENSES + 1)
        self.sense_cdf = np.ones((MAX_SENSES, MAX_SENSES))
        for n in range(1, MAX_SENSES + 1):
            self.sense_cdf[n - 1, :n] = np.cumsum(w[:n]) / w[:n].sum()

        self.topics = _unit_rows(rng.standard_normal((s.n_topics, s.dim)).astype(np.float32))
        # Content words of each topic: ranks outside the 200 most frequent, Zipf within the topic.
        low = min(200, s.n_types - 1)
        self.topic_ranks = rng.integers(low, s.n_types, (s.n_topics, s.topic_vocab))
        tp = 1.0 / np.arange(1, s.topic_vocab + 1)
        self.topic_cdf = np.cumsum(tp / tp.sum())
        self.topic_cdf[-1] = 1.0

    # -- drawing -------------------------------------------------------------------------------

    def _draw_ranks(self, rng, topics):
        """One type rank per entry of `topics` (the topic of the token's document)."""
        n = len(topics)
        ranks = np.searchsorted(self.rank_cdf, rng.random(n), side="right")
        from_topic = rng.random(n) < self.params.topic_share
        slot = np.searchsorted(self.topic_cdf, rng.random(n), side="right")
        ranks[from_topic] = self.topic_ranks[topics[from_topic], slot[from_topic]]
        return ranks

    def _draw_senses(self, rng, ranks):
        """Global sense row of every token of the given ranks."""
        n = self.n_senses[ranks]
        u = rng.random(len(ranks))
        k = (u[:, None] > self.sense_cdf[n - 1]).sum(axis=1)
        return self.sense_start[ranks] + np.minimum(k, n - 1)

    def _vectors(self, rng, senses, topics):
        s = self.params
        x = self.senses[senses] + np.float32(s.topic_weight) * self.topics[topics]
        x += _gauss(rng, len(senses), s.dim, s.noise)
        return _unit_rows(x)

    def block(self, b, n_docs=BLOCK_DOCS, vectors=True):
        """Documents b * BLOCK_DOCS .. + n_docs (n_docs <= BLOCK_DOCS) of the stream.

        Returns dict(doclens int32 [n_docs], topics, ranks, senses, vectors float32 [n, dim] or
        None). Metadata is drawn before the noise, so it is the same with vectors=False.
        """
        s = self.params
        rng = np.random.default_rng([s.seed, _DOC_STREAM, b])
        lens = rng.integers(s.min_len, s.max_len + 1, BLOCK_DOCS)
        topics = rng.integers(0, s.n_topics, BLOCK_DOCS)
        n_all = int(lens.sum())
        tok_topics = np.repeat(topics, lens)
        ranks = self._draw_ranks(rng, tok_topics)
        senses = self._draw_senses(rng, ranks)
        n = int(lens[:n_docs].sum())
        out = dict(doclens=lens[:n_docs].astype(np.int32), topics=topics[:n_docs],
                   ranks=ranks[:n], senses=senses[:n], vectors=None)
        if vectors:
            out["vectors"] = self._vectors(rng, senses, tok_topics)[:n]
        return out

    def corpus(self, n_docs, progress=False):
        """(vectors float16 [N, dim], token_ids uint32 [N], doclens int32 [n_docs])."""
        n_blocks = (n_docs + BLOCK_DOCS - 1) // BLOCK_DOCS
        parts = []
        for b in range(n_blocks):
            parts.append(self.block(b, min(BLOCK_DOCS, n_docs - b * BLOCK_DOCS)))
            if progress:
                print(f"\r  corpus block {b + 1}/{n_blocks}", end="", file=sys.stderr, flush=True)
        if progress:
            print(file=sys.stderr)
        doclens = np.concatenate([p["doclens"] for p in parts]) if parts else np.zeros(0, np.int32)
        n = int(doclens.sum())
        vectors = np.empty((n, self.params.dim), dtype=np.float16)
        token_ids = np.empty(n, dtype=np.uint32)
        at = 0
        for p in parts:
            m = len(p["ranks"])
            vectors[at:at + m] = p["vectors"]
            token_ids[at:at + m] = self.rank_to_id[p["ranks"]]
            at += m
        return vectors, token_ids, doclens

    def queries(self, n_queries, n_docs, query_seed=0):
        """Queries drawn from source documents of the n_docs-document corpus.

        Returns (list of float32 [len_i, dim] matrices, source document ids int64 [n_queries]).
        """
        s = self.params
        rng = np.random.default_rng([s.seed, _QUERY_STREAM, query_seed])
        sources = rng.integers(0, n_docs, n_queries)
        lens = rng.integers(s.query_min_len, s.query_max_len + 1, n_queries)
        cache = {}
        out = []
        for src, qlen in zip(sources, lens):
            b, i = divmod(int(src), BLOCK_DOCS)
            if b not in cache:
                meta = self.block(b, min(BLOCK_DOCS, n_docs - b * BLOCK_DOCS), vectors=False)
                meta["starts"] = np.concatenate([[0], np.cumsum(meta["doclens"])])
                cache[b] = meta
            meta = cache[b]
            lo, hi = meta["starts"][i], meta["starts"][i + 1]
            topic = meta["topics"][i]
            topics = np.full(qlen, topic)
            ranks = self._draw_ranks(rng, topics)
            # Repeated types: a random token of the source, its own sense most of the time.
            repeat = rng.random(qlen) < s.query_overlap
            picks = rng.integers(lo, hi, qlen)
            same_sense = rng.random(qlen) < 0.7
            ranks[repeat] = meta["ranks"][picks[repeat]]
            senses = self._draw_senses(rng, ranks)
            senses = np.where(repeat & same_sense, meta["senses"][picks], senses)
            out.append(self._vectors(rng, senses, topics))
        return out, sources.astype(np.int64)


def make_corpus(n_docs, seed=0, **param_fields):
    """(vectors float16 [N, 128], token_ids uint32 [N], doclens int32 [n_docs])."""
    return CorpusModel(CorpusParams(seed=seed, **param_fields)).corpus(n_docs)


def make_queries(n_queries, n_docs, seed=0, query_seed=0, **param_fields):
    """(list of float32 [len_i, 128] query matrices, source document ids)."""
    model = CorpusModel(CorpusParams(seed=seed, **param_fields))
    return model.queries(n_queries, n_docs, query_seed)


def flatten_queries(queries):
    """(tokens float32 [total, dim], offsets uint64 [n + 1]) for batch_search's ragged mode."""
    offsets = np.zeros(len(queries) + 1, dtype=np.uint64)
    offsets[1:] = np.cumsum([len(q) for q in queries])
    return np.ascontiguousarray(np.concatenate(queries)), offsets


def write_corpus(out_dir, vectors, token_ids, doclens):
    """Writes the three .npy inputs of a build; returns their paths."""
    os.makedirs(out_dir, exist_ok=True)
    paths = [os.path.join(out_dir, n) for n in ("vectors.npy", "token_ids.npy", "doclens.npy")]
    for path, array in zip(paths, (vectors, token_ids, doclens)):
        np.save(path, array)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out_dir")
    ap.add_argument("--n-docs", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--queries", type=int, default=0, help="number of queries to write")
    ap.add_argument("--query-seed", type=int, default=0)
    args = ap.parse_args()

    model = CorpusModel(CorpusParams(seed=args.seed))
    start = time.perf_counter()
    vectors, token_ids, doclens = model.corpus(args.n_docs, progress=True)
    write_corpus(args.out_dir, vectors, token_ids, doclens)
    print(f"{args.n_docs} documents, {len(token_ids)} tokens, "
          f"{len(np.unique(token_ids))} distinct token ids, {time.perf_counter() - start:.1f} s")
    if args.queries:
        queries, sources = model.queries(args.queries, args.n_docs, args.query_seed)
        tokens, offsets = flatten_queries(queries)
        np.save(os.path.join(args.out_dir, "queries.npy"), tokens)
        np.save(os.path.join(args.out_dir, "query_offsets.npy"), offsets)
        np.save(os.path.join(args.out_dir, "query_sources.npy"), sources)
        print(f"{args.queries} queries, {len(tokens)} tokens")


if __name__ == "__main__":
    main()
