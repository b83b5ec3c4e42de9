"""What Python users bring along: pickling and deep copies of indexes, pathlib paths (refused,
with the fix), orvanel.__version__, and search_many over a list of query arrays."""

import copy
import importlib.metadata
import pathlib
import pickle
import re
import threading

import numpy as np
import pytest

import orvanel
from orvanel import Orvanel, Tac
from synthetic import FAST, make_corpus, write_corpus


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=120, dim=32, n_types=8, seed=21)


@pytest.fixture(scope="module")
def index(corpus):
    vectors, token_ids, doclens = corpus
    return Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST, normalize=True,
                                     quiet=True)


@pytest.fixture(scope="module")
def queries(corpus):
    vectors, _, doclens = corpus
    starts = np.concatenate([[0], np.cumsum(doclens)])
    return [np.ascontiguousarray(vectors[starts[d]:starts[d] + n + 1], np.float32)
            for n, d in enumerate((2, 30, 31, 64, 90, 119))]


def answers(index, queries):
    return [index.search(q, k=8, k_docs_to_score=50) for q in queries]


def assert_same_answers(a, b):
    for (sa, ia), (sb, ib) in zip(a, b):
        np.testing.assert_array_equal(ia, ib)
        np.testing.assert_array_equal(sa, sb)


@pytest.mark.parametrize("kind", ["plain", "mapped", "any thread"])
def test_pickle_and_deep_copy_answer_identically(index, queries, tmp_path, kind):
    path = str(tmp_path / "index")
    index.save(path)
    original = {"plain": lambda: Orvanel.load(path),
                "mapped": lambda: Orvanel.load(path, mmap=True),
                "any thread": lambda: Orvanel.load(path, any_thread=True)}[kind]()
    expected = answers(index, queries)
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        copied = pickle.loads(pickle.dumps(original, protocol=protocol))
        assert type(copied) is Orvanel
        assert repr(copied) == repr(original)
        assert_same_answers(answers(copied, queries), expected)
    duplicate = copy.deepcopy(original)
    assert duplicate is not original and repr(duplicate) == repr(original)
    assert_same_answers(answers(duplicate, queries), expected)
    # The bytes are those of the index file.
    rebuild, (data, any_thread) = original.__reduce__()
    assert rebuild is orvanel._orvanel._index_from_bytes
    assert any_thread is (kind == "any thread")
    with open(path, "rb") as file:
        assert data == file.read()
    # An index for every thread comes back as one; the others belong to the unpickling thread.
    if kind == "any thread":
        out = []
        thread = threading.Thread(target=lambda: out.append(answers(duplicate, queries)))
        thread.start()
        thread.join()
        assert_same_answers(out[0], expected)


def test_damaged_pickle_bytes_are_an_os_error():
    with pytest.raises(OSError, match=r"^Failed to load index: "):
        orvanel._orvanel._index_from_bytes(b"not an index", False)
    with pytest.raises(TypeError, match=r"^argument 'data': 'str' object cannot be converted"):
        orvanel._orvanel._index_from_bytes("text", False)


def test_path_objects_are_refused_with_the_fix(index, corpus, tmp_path):
    paths = [pathlib.Path(p) for p in write_corpus(tmp_path, *corpus)]
    target = tmp_path / "index"
    calls = {
        "vectors_path": lambda: Orvanel.build(paths[0], *map(str, paths[1:])),
        "doclens_path": lambda: Orvanel.build(*map(str, paths[:2]), paths[2]),
        "centroids_path": lambda: Orvanel.build_from_tac(*map(str, paths), target, "a.npy"),
        "path": lambda: index.save(target),
        "token_ids_path": lambda: Tac().train(str(paths[0]), paths[1]),
    }
    for name, call in calls.items():
        with pytest.raises(TypeError) as error:
            call()
        assert str(error.value) == (
            f"argument '{name}': 'PosixPath' object cannot be converted to 'str'; pass str(path)")
    with pytest.raises(TypeError, match=r"^argument 'path': 'PosixPath' .*; pass str\(path\)$"):
        Orvanel.load(target)
    # Other objects keep the message without the fix.
    with pytest.raises(TypeError, match=r"^argument 'path': 'bytes' object cannot be converted "
                                        r"to 'str'$"):
        Orvanel.load(b"index")
    assert not target.exists()


def test_version():
    assert isinstance(orvanel.__version__, str)
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", orvanel.__version__)
    # The compiled module carries pyproject's version for a tree without metadata; an installed
    # copy reports its metadata, and the two agree.
    assert orvanel._orvanel.__version__ == orvanel.__version__
    try:
        installed = importlib.metadata.version("orvanel")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    assert installed is None or isinstance(installed, str)


def test_search_many_equals_batch_search(index, queries):
    tokens = np.concatenate(queries)
    offsets = np.concatenate([[0], np.cumsum([len(q) for q in queries])]).astype(np.uint64)
    options = dict(k_centroids=12, k_docs_to_score=40, beta=10)
    for threads in (0, 1, 3):
        expected = index.batch_search(tokens, len(queries), 9, offsets=offsets,
                                      num_threads=threads, **options)
        got = index.search_many(queries, 9, num_threads=threads, **options)
        assert got[0].shape == got[1].shape == (len(queries), 9)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
    # A tuple, a list with a query of no tokens, and no queries at all.
    empty = np.zeros((0, 32), np.float32)
    scores, ids = index.search_many((queries[0], empty), k=3)
    np.testing.assert_array_equal(ids[0], index.search(queries[0], k=3)[1])
    assert ids[1].tolist() == [np.iinfo(np.uint32).max] * 3 and np.all(np.isneginf(scores[1]))
    scores, ids = index.search_many([], k=4)
    assert scores.shape == ids.shape == (0, 4) and ids.dtype == np.uint32


def test_search_many_raises_k_docs_to_score_to_k(index, queries):
    # search and batch_search return at most k_docs_to_score real results; search_many k.
    capped = index.search(queries[1], k=30, k_docs_to_score=10)[1]
    assert (capped != np.iinfo(np.uint32).max).sum() <= 10
    raised = index.search(queries[1], k=30, k_docs_to_score=30)
    got = index.search_many([queries[1]], k=30, k_docs_to_score=10)
    np.testing.assert_array_equal(got[1][0], raised[1])
    np.testing.assert_array_equal(got[0][0], raised[0])
    assert (got[1][0] != np.iinfo(np.uint32).max).sum() > 10


def test_search_many_argument_errors(index, queries):
    q = queries[0]
    cases = [
        ([q, np.zeros((2, 31), np.float32)], ValueError,
         "queries[1] must have shape (n_tokens, 32); got [2, 31]"),
        ([np.asfortranarray(np.zeros((3, 32), np.float32))], ValueError,
         "queries[0] must be C-contiguous; call np.ascontiguousarray(queries[0]) first"),
        ([q, np.full((2, 32), np.nan, np.float32)], ValueError,
         "queries[1]"),
        ([q.astype(np.float64)], TypeError, "argument 'queries': "),
        (q, TypeError, "argument 'queries': 'ndarray' object cannot be converted to a list of "
                       "2-dimensional float32 arrays; pass [query] for one query, or call "
                       "search(query)"),
        (5, TypeError, "argument 'queries': 'int' object cannot be converted to a list of "),
    ]
    for queries_argument, error, message in cases:
        with pytest.raises(error) as caught:
            index.search_many(queries_argument)
        assert type(caught.value) is error
        assert str(caught.value).startswith(message), str(caught.value)
