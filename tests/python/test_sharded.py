"""Shards served by Ray actors, on a local Ray cluster: built and opened from files, searched like
one index over the whole corpus, failing loudly when a shard cannot be reached or its file is not
the one opened, and answering again once the shard or its file is back."""

import os
import re
import shutil
import signal
import struct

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


OPTIONS = dict(FAST, center_dataset=False)


@pytest.fixture(scope="module")
def shard_arrays():
    """The three arrays of each of two shards, and the random generator that made them."""
    rng = np.random.default_rng(7)
    type_vectors = rng.normal(size=(80, DIM)).astype(np.float16)
    shards = [exact_corpus(50, seed, type_vectors) for seed in (1, 2)]
    return shards, rng


@pytest.fixture(scope="module")
def corpus(shard_arrays, tmp_path_factory):
    """(the shards built and opened, one index over both, queries)."""
    shards, rng = shard_arrays
    whole = [np.concatenate(parts) for parts in zip(*shards)]
    assert np.bincount(whole[1]).max() < 32 and all(s[2].sum() >= 256 for s in shards)
    single = Orvanel.build_from_arrays(whole[0].view(np.uint16), whole[1], whole[2], **OPTIONS)
    directory = tmp_path_factory.mktemp("shards")
    # One shard from arrays, one from .npy files.
    files = write_corpus(tmp_path_factory.mktemp("inputs"), *shards[1])
    sharded = ShardedIndex.build([(shards[0][0].view(np.uint16), *shards[0][1:]), files],
                                 directory / "built", timeout=600, **OPTIONS)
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
    # An empty list or array of any dtype selects nothing, as in Orvanel.
    for subset in (chosen, mask, chosen[:2], [], np.array([], dtype=np.float32),
                   np.array([], dtype=np.uint8)):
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
                 lambda index: index.batch_search(queries, 7),
                 lambda index: index.search(queries, subset=np.array([[1, 2]])),
                 lambda index: index.search(queries, subset=[[]]),
                 lambda index: index.search(queries, subset=5)):
        with pytest.raises(Exception) as expected:
            call(single)
        with pytest.raises(type(expected.value)) as got:
            call(sharded)
        assert str(got.value) == str(expected.value)
    # Refused alike, in words of its own: an empty mask, ids of another dtype.
    for subset in (np.array([], dtype=bool), [1.0], [100]):
        with pytest.raises(Exception) as expected:
            single.search(queries, subset=subset)
        with pytest.raises(type(expected.value)):
            sharded.search(queries, subset=subset)


def shard_pid(index, number):
    return ray.get(index.actors[number].describe.remote())["pid"]


def kill_and_wait(index, number):
    """Ends a shard's actor. ray.kill returns before the actor is gone, and a query that still
    reached it would be answered from the file it loaded before: wait until a call fails."""
    actor = index.actors[number]
    ray.kill(actor)
    while True:
        try:
            ray.get(actor.describe.remote())
        except ray.exceptions.RayActorError:
            return


def test_a_shard_whose_actor_died_is_started_again_by_the_next_query(corpus):
    built, _, queries = corpus
    expected = built.search(queries[:6], 20, **EXHAUSTIVE)
    # Starting an actor takes about a second: the start has a timeout of its own, not the
    # queries' one.
    with ShardedIndex.open(built.paths, mmap=True, timeout=0.001) as index:
        assert index.len == built.len and index.bases == built.bases

    with ShardedIndex.open(built.paths, mmap=True) as index:
        assert_same(index.search(queries[:6], 20, **EXHAUSTIVE), expected)
        # A process that died (killed, crashed, its node lost) and an actor that Ray ended are
        # both replaced by the query that finds them dead, which then gets its answer.
        killed = shard_pid(index, 0)
        os.kill(killed, signal.SIGKILL)
        assert_same(index.search(queries[:6], 20, **EXHAUSTIVE), expected)
        assert shard_pid(index, 0) != killed
        ended = index.actors[1]
        kill_and_wait(index, 1)
        assert_same(index.batch_search(queries, 2, 5), built.batch_search(queries, 2, 5))
        assert index.actors[1] != ended
    with pytest.raises(ValueError, match="^the ShardedIndex is closed$"):
        index.search(queries[:6])

    # An actor that Ray cannot place (a resource no node has) never starts: the wait ends.
    with pytest.raises(ShardUnavailableError,
                       match=r"^shard 0 \(.*shard-00000\.orvanel\) did not start within 1 s$"):
        ShardedIndex.open(built.paths, start_timeout=1, actor_options={"resources": {"absent": 1}})


def trailer_checksum(path):
    """The checksum that the trailer of the index file at `path` records."""
    with open(path, "rb") as file:
        file.seek(-24, os.SEEK_END)
        magic, _, checksum, length = struct.unpack("<8sIIQ", file.read())
    assert magic == b"ORVNLSUM" and length == os.path.getsize(path) - 24
    return checksum


@pytest.fixture
def shard_files(corpus, tmp_path):
    """Copies of the built shard files, free to replace and damage, and their indexes."""
    paths = [str(tmp_path / os.path.basename(path)) for path in corpus[0].paths]
    for source, path in zip(corpus[0].paths, paths):
        shutil.copyfile(source, path)
    return paths, [Orvanel.load(path) for path in paths]


@pytest.mark.parametrize("replacement, mmap", [("more documents", False),
                                               ("same counts, other bytes", True)])
def test_a_shard_file_replaced_while_its_actor_was_down_is_refused_until_it_is_back(
        corpus, shard_arrays, shard_files, tmp_path, replacement, mmap):
    _, single, queries = corpus
    paths, shards = shard_files
    other = str(tmp_path / "other.orvanel")
    if replacement == "more documents":
        single.save(other)
        change = (f"{single.len} documents where there were {shards[1].len}, "
                  f"{single.n_tokens} tokens where there were {shards[1].n_tokens}")
        if single.n_centroids != shards[1].n_centroids:
            change += f", {single.n_centroids} centroids where there were {shards[1].n_centroids}"
        change += (f", checksum {trailer_checksum(other):#010x} where it was "
                   f"{trailer_checksum(paths[1]):#010x}")
    else:
        # The same documents under another graph: only the checksum tells the files apart.
        vectors, token_ids, doclens = shard_arrays[0][1]
        twin = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                         **dict(OPTIONS, hnsw_m=12))
        assert (twin.len, twin.n_tokens, twin.n_centroids) == (
            shards[1].len, shards[1].n_tokens, shards[1].n_centroids)
        shards[1].save(paths[1])
        twin.save(other)
        recorded, found = trailer_checksum(paths[1]), trailer_checksum(other)
        assert found != recorded
        change = f"checksum {found:#010x} where it was {recorded:#010x}"

    with ShardedIndex.open(paths, mmap=mmap) as index:
        expected = index.search(queries[:6], 20, **EXHAUSTIVE)
        kept = str(tmp_path / "kept.orvanel")
        kill_and_wait(index, 1)
        os.replace(paths[1], kept)
        shutil.copyfile(other, paths[1])
        # Refused by the new actor, and again by the next query: never answered under the old
        # bases.
        for _ in range(2):
            with pytest.raises(ShardUnavailableError) as refused:
                index.search(queries[:6], 20, **EXHAUSTIVE)
            assert str(refused.value) == (f"shard 1 ({paths[1]}) changed on disk since it was "
                                          f"opened: {change}")
        os.replace(kept, paths[1])
        assert_same(index.search(queries[:6], 20, **EXHAUSTIVE), expected)

    if replacement == "more documents":
        # The files of a build are recorded as the build wrote them.
        built = corpus[0]
        kill_and_wait(built, 1)
        os.replace(built.paths[1], kept)
        shutil.copyfile(other, built.paths[1])
        with pytest.raises(ShardUnavailableError) as refused:
            built.search(queries[:6], 20, **EXHAUSTIVE)
        assert str(refused.value) == (f"shard 1 ({built.paths[1]}) changed on disk since it was "
                                      f"built: {change}")
        os.replace(kept, built.paths[1])
        assert_same(built.search(queries[:6], 20, **EXHAUSTIVE),
                    single.search(queries[:6], 20, **EXHAUSTIVE))


@pytest.mark.parametrize("damage", ["missing", "truncated"])
def test_a_shard_whose_file_was_missing_or_damaged_at_a_restart_answers_once_it_is_back(
        corpus, shard_files, tmp_path, damage):
    _, _, queries = corpus
    paths, _ = shard_files
    kept = str(tmp_path / "kept.orvanel")
    shutil.copyfile(paths[0], kept)
    with ShardedIndex.open(paths, mmap=True) as index:
        expected = index.batch_search(queries, 6, 4)
        kill_and_wait(index, 0)
        if damage == "missing":
            os.remove(paths[0])
            why = "the file is missing"
        else:
            os.truncate(paths[0], os.path.getsize(kept) // 2)
            why = r"the file is damaged \(Failed to load index: "
        for _ in range(2):
            refused = rf"^shard 0 \({re.escape(paths[0])}\) cannot be loaded: {why}"
            with pytest.raises(ShardUnavailableError, match=refused):
                index.batch_search(queries, 6, 4)
        shutil.copyfile(kept, paths[0])
        assert_same(index.batch_search(queries, 6, 4), expected)
        # And again when its actor dies once more.
        kill_and_wait(index, 0)
        assert_same(index.batch_search(queries, 6, 4), expected)

    # A file that is missing or damaged when the index is opened fails the open, naming it.
    if damage == "missing":
        os.remove(paths[1])
    else:
        os.truncate(paths[1], 10)
    with pytest.raises(ShardUnavailableError,
                       match=rf"^shard 1 \({re.escape(paths[1])}\) cannot be loaded: {why}"):
        ShardedIndex.open(paths)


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
