"""Shards served by Ray actors, on a local Ray cluster: built and opened from files, searched like
one index over the whole corpus, and failing loudly when a shard cannot be reached."""

import os
import signal
import time

import numpy as np
import pytest

ray = pytest.importorskip("ray")

from orvanel import Orvanel  # noqa: E402
from orvanel.sharded import ShardedIndex, ShardUnavailableError  # noqa: E402
from synthetic import FAST, write_corpus  # noqa: E402

DIM = 32
# Exhaustive search: every centroid probed, every document re-ranked.
EXHAUSTIVE = dict(k_centroids=1000, ef_search=1000, k_docs_to_score=1000, alpha=None)


@pytest.fixture(scope="module", autouse=True)
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def exact_corpus(n_docs, seed, type_vectors):
    """Every token of a type is the same vector, and no type has 32 tokens: each type gets one
    centroid equal to its vector, residuals are zero and every index scores documents exactly,
    whatever quantizer it trained. Indexes over different splits of the corpus then agree."""
    rng = np.random.default_rng(seed)
    doclens = rng.integers(0, 16, n_docs).astype(np.int32)
    token_ids = rng.integers(0, len(type_vectors), int(doclens.sum())).astype(np.uint32)
    return type_vectors[token_ids], token_ids, doclens


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """(the three arrays of each of two shards, one index over both, the shard directory)."""
    rng = np.random.default_rng(7)
    type_vectors = rng.normal(size=(80, DIM)).astype(np.float16)
    shards = [exact_corpus(50, seed, type_vectors) for seed in (1, 2)]
    whole = [np.concatenate(parts) for parts in zip(*shards)]
    assert np.bincount(whole[1]).max() < 32 and all(s[2].sum() >= 256 for s in shards)
    options = dict(FAST, center_dataset=False)
    single = Orvanel.build_from_arrays(whole[0].view(np.uint16), whole[1], whole[2], **options)
    directory = tmp_path_factory.mktemp("shards")
    # One shard from arrays, one from .npy files.
    files = write_corpus(tmp_path_factory.mktemp("inputs"), *shards[1])
    sharded = ShardedIndex.build([(shards[0][0].view(np.uint16), *shards[0][1:]), files],
                                 directory / "built", timeout=600, **options)
    queries = np.ascontiguousarray(rng.normal(size=(60, DIM)).astype(np.float32))
    return sharded, single, queries


def assert_same(a, b):
    for x, y in zip(a, b):
        assert x.dtype == y.dtype and x.shape == y.shape
        np.testing.assert_array_equal(x, y)


def test_shards_search_as_one_index_over_the_whole_corpus(corpus):
    sharded, single, queries = corpus
    assert sharded.len == single.len == 100 and sharded.bases == [0, sharded.bases[1]]
    assert sharded.n_tokens == single.n_tokens and sharded.dim == DIM
    assert [os.path.basename(p) for p in sharded.paths] == ["shard-00000.orvanel",
                                                            "shard-00001.orvanel"]
    # Both shards contribute, and k beyond the corpus pads as Orvanel does.
    for k in (1, 10, 130):
        for query in (queries[:5], queries[20:32]):
            assert_same(sharded.search(query, k, **EXHAUSTIVE),
                        single.search(query, k, **EXHAUSTIVE))
    ids = sharded.search(queries[:5], 100, **EXHAUSTIVE)[1]
    assert (ids < sharded.bases[1]).any() and (ids >= sharded.bases[1]).any()

    offsets = np.array([0, 3, 3, 10, 25, 60], dtype=np.uint64)
    for k in (7, 120):
        assert_same(sharded.batch_search(queries, 5, k, offsets=offsets, **EXHAUSTIVE),
                    single.batch_search(queries, 5, k, offsets=offsets, **EXHAUSTIVE))
    # A subset names global ids (or masks all documents); each shard searches its own part.
    chosen = np.array([3, 40, 51, 52, 77, 99])
    mask = np.zeros(100, dtype=bool)
    mask[chosen] = True
    for subset in (chosen, mask, chosen[:2]):
        assert_same(sharded.search(queries[:5], 4, subset=subset, **EXHAUSTIVE),
                    single.search(queries[:5], 4, subset=subset, **EXHAUSTIVE))
        options = dict(EXHAUSTIVE, offsets=offsets, subset=subset)
        assert_same(sharded.batch_search(queries, 5, 3, **options),
                    single.batch_search(queries, 5, 3, **options))
    # Default (non-exhaustive) settings reach the shards too.
    assert sharded.batch_search(queries, 6, 4, num_threads=1)[0].shape == (6, 4)

    # A call a shard refuses raises what Orvanel raises.
    for call in (lambda index: index.search(queries[:, :16]),
                 lambda index: index.search(queries, no_such_option=1),
                 lambda index: index.batch_search(queries, 7)):
        with pytest.raises(Exception) as expected:
            call(single)
        with pytest.raises(type(expected.value)) as got:
            call(sharded)
        assert str(got.value) == str(expected.value)


def shard_pid(index, number):
    return ray.get(index.actors[number].describe.remote())["pid"]


def test_mapped_shards_survive_a_killed_actor_and_name_an_unreachable_one(corpus):
    built, _, queries = corpus
    expected = built.search(queries[:6], 20, **EXHAUSTIVE)
    with ShardedIndex.open(built.paths, mmap=True) as index:
        assert_same(index.search(queries[:6], 20, **EXHAUSTIVE), expected)

        # Ray restarts a killed shard, which loads its file again; meanwhile a query either
        # waits for it or fails naming it, never answers without it.
        killed = shard_pid(index, 0)
        os.kill(killed, signal.SIGKILL)
        deadline = time.monotonic() + 120
        while True:
            try:
                assert_same(index.search(queries[:6], 20, **EXHAUSTIVE), expected)
                break
            except ShardUnavailableError as error:
                assert str(error).startswith(f"shard 0 ({built.paths[0]}) cannot be reached")
                assert time.monotonic() < deadline, "the shard was not restarted"
                time.sleep(0.5)
        assert shard_pid(index, 0) != killed

        ray.kill(index.actors[1], no_restart=True)
        with pytest.raises(ShardUnavailableError,
                           match=r"^shard 1 \(.*shard-00001\.orvanel\) cannot be reached"):
            index.batch_search(queries, 2, 5)


def test_a_build_that_cannot_start_or_is_refused_fails_naming_why(tmp_path):
    type_vectors = np.random.default_rng(3).normal(size=(80, DIM)).astype(np.float16)
    vectors, token_ids, doclens = exact_corpus(60, 3, type_vectors)
    shard = (vectors.view(np.uint16), token_ids, doclens)
    # No node has the resource, so Ray keeps the tasks waiting: the timeout ends the wait.
    with pytest.raises(ShardUnavailableError,
                       match=r"^shard 0 \(.*shard-00000\.orvanel\) was not built within 2 s$"):
        ShardedIndex.build([shard, shard], tmp_path / "waiting", timeout=2,
                           task_options={"resources": {"absent": 1}}, **FAST)
    # A build that refuses its input raises what Orvanel raises.
    refused = (shard[0], shard[1], shard[2] * 2)
    with pytest.raises(ValueError) as expected:
        Orvanel.build_from_arrays(*refused, **FAST)
    with pytest.raises(ValueError) as got:
        ShardedIndex.build([refused], tmp_path / "refused", timeout=600, **FAST)
    assert str(got.value) == str(expected.value)
