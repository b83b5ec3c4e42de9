"""Searching from Python: search and batch_search, their checks, defaults and sentinels, and
searching from several threads and from a forked child."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from orvanel import Orvanel
from forking import (check_children_forked_while_searching, ids_found_by_forked_child,
                     under_address_sanitizer)
from synthetic import FAST, make_corpus

SENTINEL_ID = 4294967295


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=200, dim=32, n_types=12, seed=7)


@pytest.fixture(scope="module")
def index(corpus):
    vectors, token_ids, doclens = corpus
    return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **FAST)


@pytest.fixture(scope="module")
def queries(corpus):
    """Eight queries of 1 to 8 tokens, each near a document."""
    vectors, _, doclens = corpus
    starts = np.concatenate([[0], np.cumsum(doclens)])
    rng = np.random.default_rng(3)
    out = []
    for n, doc in enumerate((3, 17, 40, 41, 99, 120, 150, 199)):
        rows = vectors[starts[doc]:starts[doc + 1]][: n + 1].astype(np.float32)
        out.append(np.ascontiguousarray(rows + 0.05 * rng.normal(size=rows.shape), np.float32))
    return out


def exact_scores(corpus, query):
    vectors, _, doclens = corpus
    docs = np.split(vectors.astype(np.float32), np.cumsum(doclens)[:-1])
    return np.array([(query @ d.T).max(axis=1).sum() for d in docs])


def test_results_match_exact_late_interaction(index, corpus, queries):
    found = 0
    for query in queries:
        scores, ids = index.search(query, k=5)
        assert scores.dtype == np.float32 and ids.dtype == np.uint32
        assert scores.shape == ids.shape == (5,)
        assert np.all(np.diff(scores) <= 0)
        exact = exact_scores(corpus, query)
        found += len(set(ids.tolist()) & set(np.argsort(-exact)[:5].tolist()))
        # Scores come from the compressed codes of the centred corpus (queries are not centred):
        # they differ from the exact ones by about one constant per query.
        np.testing.assert_allclose(scores - scores[0], exact[ids] - exact[ids[0]], atol=0.5)
    assert found >= 0.8 * 5 * len(queries)


def test_padding_and_empty_queries(index, queries):
    scores, ids = index.search(queries[2], k=0)
    assert scores.shape == ids.shape == (0,)
    scores, ids = index.search(queries[2], k=index.len + 5, alpha=None, k_centroids=1000)
    assert np.all(ids[-5:] == SENTINEL_ID) and np.all(scores[-5:] == -np.inf)
    scores, ids = index.search(np.zeros((0, 32), np.float32), k=3)
    assert ids.tolist() == [SENTINEL_ID] * 3 and np.all(np.isneginf(scores))
    # k_docs_to_score 0 keeps no candidate.
    assert index.search(queries[2], k=3, k_docs_to_score=0)[1].tolist() == [SENTINEL_ID] * 3


def test_defaults_omitted_versus_none(index, queries):
    q = queries[5]
    default = index.search(q, k=10)
    for same in (dict(alpha=0.45), dict(ef_search=None), dict(ef_search=30),
                 dict(k_centroids=20, k_docs_to_score=500, beta=None, lambda_=None)):
        np.testing.assert_array_equal(index.search(q, k=10, **same)[1], default[1])


@pytest.fixture(scope="module")
def scattered():
    """An index whose tokens lie far from their few centroids, so that the first-stage order
    (by centroid similarity) and the re-ranked order disagree; and its decoded documents."""
    rng = np.random.default_rng(1)
    doclens = rng.integers(2, 6, 120).astype(np.int32)
    n = int(doclens.sum())
    token_ids = rng.integers(0, 2, n).astype(np.uint32)
    vectors = rng.normal(size=(n, 32)).astype(np.float16)
    index = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                      total_centroids=8, **FAST)
    return index, [index.get_document_embeddings(d) for d in range(index.len)]


# Every centroid probed and every document kept for re-ranking.
EVERYTHING = dict(k_centroids=1000, k_docs_to_score=1000)


def test_alpha_none_reranks_every_candidate(scattered, capfd):
    index, decoded = scattered
    rng = np.random.default_rng(2)
    pruning_mattered = 0
    for _ in range(16):
        q = rng.normal(size=(1, 32)).astype(np.float32)
        # Decoded documents score like the index, up to a constant per query (the mean).
        best = np.argsort([-(q @ d.T).max(axis=1).sum() for d in decoded], kind="stable")
        for k in (1, 3):
            unpruned = index.search(q, k=k, alpha=None, **EVERYTHING)[1]
            assert unpruned.tolist() == best[:k].tolist()
            pruning_mattered += unpruned.tolist() != index.search(q, k=k, **EVERYTHING)[1].tolist()
    assert pruning_mattered >= 4


def test_beta_stops_reranking_early(scattered, capfd):
    index, _ = scattered
    rng = np.random.default_rng(3)
    stopped_early = 0
    for _ in range(16):
        q = rng.normal(size=(1, 32)).astype(np.float32)
        for k in (1, 3):
            def run(beta):
                return index.search(q, k=k, alpha=None, beta=beta, **EVERYTHING)

            plain = run(None)
            # Patience 0 and 1 both stop at the first miss.
            np.testing.assert_array_equal(run(0)[1], run(1)[1])
            # More patience re-ranks a longer prefix of the same order: never a worse top k.
            previous = run(0)[0]
            for beta in (2, 4, 8, index.len):
                scores = run(beta)[0]
                assert np.all(scores >= previous)
                previous = scores
            # Patience beyond the candidate count re-ranks them all.
            np.testing.assert_array_equal(run(index.len)[1], plain[1])
            stopped_early += not np.array_equal(run(0)[0], plain[0])
    assert stopped_early >= 8


def test_search_argument_errors(index, queries):
    q = queries[3]
    value_errors = [
        (np.zeros((4, 31), np.float32), "query must have shape (n_tokens, 32); got [4, 31]"),
        (np.asfortranarray(np.zeros((4, 32), np.float32)),
         "query must be C-contiguous; call np.ascontiguousarray(query) first"),
        (np.zeros((4, 64), np.float32)[:, ::2],
         "query must be C-contiguous; call np.ascontiguousarray(query) first"),
    ]
    for query, message in value_errors:
        with pytest.raises(ValueError) as error:
            index.search(query)
        assert str(error.value) == message
    with pytest.raises(TypeError, match=r"^argument 'query': "):
        index.search(q.astype(np.float64))
    with pytest.raises(OverflowError):
        index.search(q, k=-1)
    with pytest.raises(TypeError, match=r"^argument 'k': "):
        index.search(q, k=None)
    with pytest.raises(TypeError):
        index.search(q, 10, 20)  # k_centroids is keyword-only


def test_batch_equals_single_searches(index, queries):
    tokens = np.concatenate(queries)
    offsets = np.concatenate([[0], np.cumsum([len(q) for q in queries])]).astype(np.uint64)
    expected = [index.search(q, k=6) for q in queries]
    for threads in (0, 1, 4):
        scores, ids = index.batch_search(tokens, len(queries), 6, offsets=offsets,
                                         num_threads=threads)
        assert scores.shape == ids.shape == (len(queries), 6)
        for row, (s, i) in enumerate(expected):
            np.testing.assert_array_equal(ids[row], i)
            np.testing.assert_array_equal(scores[row], s)
    # Uniform mode: equal-length queries.
    same_length = np.concatenate([q[:1] for q in queries])
    scores, ids = index.batch_search(same_length, len(queries), 3)
    for row, q in enumerate(queries):
        np.testing.assert_array_equal(ids[row], index.search(q[:1], k=3)[1])


def test_batch_query_layouts(index, queries):
    rows = np.concatenate(queries[:3])  # 1 + 2 + 3 rows
    # Zero-token queries give sentinel rows; rows before offsets[0] are ignored.
    scores, ids = index.batch_search(rows, 3, 2, offsets=np.array([1, 3, 3, 6], np.uint64))
    np.testing.assert_array_equal(ids[0], index.search(rows[1:3], k=2)[1])
    assert ids[1].tolist() == [SENTINEL_ID] * 2 and np.all(np.isneginf(scores[1]))
    scores, ids = index.batch_search(np.zeros((0, 32), np.float32), 3, 2)
    assert ids.shape == (3, 2) and np.all(ids == SENTINEL_ID)
    assert index.batch_search(rows, 3, 0)[1].shape == (3, 0)


def test_batch_errors_in_order(index):
    t = np.zeros((6, 32), np.float32)
    cases = [
        (dict(tokens=np.zeros((6, 30), np.float32), n_queries=0),
         "tokens must have shape (total_tokens, 32); got [6, 30]"),
        (dict(tokens=np.asfortranarray(np.zeros((6, 32), np.float32)), n_queries=0),
         "tokens must be C-contiguous; call np.ascontiguousarray(tokens) first"),
        (dict(tokens=t, n_queries=0, offsets=np.array([0, 6], np.uint64)),
         "n_queries must be > 0"),
        (dict(tokens=t, n_queries=4),
         "total_tokens=6 is not divisible by n_queries=4; provide an offsets array for "
         "variable-length queries"),
        (dict(tokens=t, n_queries=2, offsets=np.array([0, 3, 6, 6], np.uint64)[::2]),
         "offsets must be C-contiguous; call np.ascontiguousarray(offsets) first"),
        (dict(tokens=t, n_queries=2, offsets=np.array([0, 6], np.uint64)),
         "offsets length (2) must equal n_queries + 1 (3)"),
        (dict(tokens=t, n_queries=2**53 + 1, offsets=np.array([0, 6], np.uint64)),
         "offsets length (2) must equal n_queries + 1 (9007199254740994)"),
        (dict(tokens=t, n_queries=2, offsets=np.array([0, 9, 5], np.uint64)),
         "offsets[-1]=5 != total_tokens=6"),
        (dict(tokens=t[:5].copy(), n_queries=2, offsets=np.array([0, 10, 5], np.uint64)),
         "offsets[1]=10 > offsets[2]=5: must be non-decreasing"),
        (dict(tokens=t, n_queries=3, offsets=np.array([4, 2, 1, 6], np.uint64)),
         "offsets[0]=4 > offsets[1]=2: must be non-decreasing"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as error:
            index.batch_search(**kwargs)
        assert str(error.value) == message
    with pytest.raises(TypeError, match=r"^argument 'offsets': "):
        index.batch_search(t, 2, offsets=np.array([0, 3, 6], np.int64))
    # Result matrices no NumPy array can hold stop the call before any searching, with a
    # ValueError that names the argument at fault.
    for call, what, (n_queries, k) in [
            (lambda: index.batch_search(t[:0], 2**63), f"n_queries={2**63} is", (2**63, 10)),
            (lambda: index.batch_search(t[:0], 2**63, k=0), f"n_queries={2**63} is", (2**63, 0)),
            (lambda: index.batch_search(t, 2, k=2**62), f"k={2**62} is", (2, 2**62)),
            (lambda: index.batch_search(t, 2, k=2**60), f"n_queries=2 and k={2**60} are",
             (2, 2**60)),
            (lambda: index.search(t, k=2**64 - 1), f"k={2**64 - 1} is", (1, 2**64 - 1))]:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == (
            f"{what} too large: result matrices of {n_queries} x {k} entries exceed the largest "
            "array size")


def test_non_finite_queries_and_bad_settings_are_refused(index, queries):
    # These used to come back as rows of sentinels, or no results, as if the search had worked.
    def spoilt(array, row, column, value):
        array = array.copy()
        array[row, column] = value
        return array

    q = queries[3]  # 4 rows
    uniform = np.concatenate([query[:1] for query in queries])  # 8 queries of 1 row
    ragged = np.concatenate(queries[:3])  # 6 rows
    offsets = np.array([1, 3, 3, 6], np.uint64)  # row 0 belongs to no query
    finite = "query values must be finite"
    alpha = "alpha must be finite and >= 0 (None turns pruning off); got {}"
    cases = [
        (lambda: index.search(spoilt(q, 2, 5, np.nan)), f"query[2, 5] is nan; {finite}"),
        (lambda: index.search(spoilt(spoilt(q, 3, 0, np.nan), 1, 31, np.inf)),
         f"query[1, 31] is inf; {finite}"),
        (lambda: index.search(spoilt(q, 0, 0, -np.inf), alpha=None),
         f"query[0, 0] is -inf; {finite}"),
        (lambda: index.batch_search(spoilt(uniform, 6, 1, np.nan), 8),
         f"tokens[6, 1] is nan; {finite}"),
        (lambda: index.batch_search(spoilt(ragged, 4, 0, np.inf), 3, offsets=offsets,
                                    num_threads=1),
         f"tokens[4, 0] is inf; {finite}"),
        (lambda: index.search(q, alpha=float("nan")), alpha.format("nan")),
        (lambda: index.search(q, alpha=float("inf")), alpha.format("inf")),
        (lambda: index.search(q, alpha=1e300), alpha.format("inf")),  # inf once narrowed
        (lambda: index.search(q, alpha=-0.25), alpha.format("-0.25")),
        (lambda: index.batch_search(uniform, 8, alpha=-np.inf), alpha.format("-inf")),
        (lambda: index.batch_search(uniform, 8, num_threads=1025),
         "num_threads must be at most 1024; got 1025 (0 uses the shared pool, sized to the "
         "machine)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message

    # Still searched: rows outside every query, and the edges of the alpha range.
    ids = index.batch_search(spoilt(ragged, 0, 0, np.nan), 3, 2, offsets=offsets)[1]
    np.testing.assert_array_equal(ids[0], index.search(ragged[1:3], k=2)[1])
    expected = index.search(q, k=5)[1]
    assert index.search(q, k=5, alpha=1e30)[1].tolist() == expected.tolist()
    assert (index.search(q, k=5, alpha=-0.0)[1].tolist()
            == index.search(q, k=5, alpha=0.0)[1].tolist())


def test_threads_search_at_once(corpus, index, queries):
    """Objects are bound to their thread, so each thread searches its own copy of the index;
    searches started together match a serial run. (That a search lets other threads run is
    shown in test_module.py.)"""
    expected = [index.search(q, k=5)[1].tolist() for q in queries]
    vectors, token_ids, doclens = corpus
    results, errors = {}, []
    barrier = threading.Barrier(3)

    def worker(name):
        try:
            own = Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **FAST)
            barrier.wait()
            results[name] = [[own.search(q, k=5)[1].tolist() for q in queries]
                             for _ in range(20)]
        except BaseException as error:  # noqa: B036 - report whatever went wrong
            errors.append(error)
            barrier.abort()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for runs in results.values():
        assert all(run == expected for run in runs)


def test_forked_child_searches_the_parents_index(index, queries):
    expected = index.search(queries[4], k=5)[1].tolist()
    # The parent has used the worker pool (batch search) before forking.
    index.batch_search(np.concatenate(queries[:2]), 1, 5)
    assert ids_found_by_forked_child(index, queries[4]) == expected


def test_child_forked_while_another_thread_searches(index, queries, tmp_path):
    tokens = np.concatenate(queries)
    path = str(tmp_path / "index")
    index.save(path)

    def make_search():
        own = Orvanel.load(path)  # objects are bound to their thread
        return lambda: own.batch_search(tokens, len(tokens), 5, num_threads=0)

    check_children_forked_while_searching(index, queries[4], make_search, rounds=5)


NAN, INF = float("nan"), float("inf")


def test_k_docs_fully_scored_limits_full_scoring(scattered):
    index, decoded = scattered
    rng = np.random.default_rng(4)
    q = rng.normal(size=(8, 2, 32)).astype(np.float32)
    tokens = q.reshape(16, 32)
    plain = index.batch_search(tokens, 8, 3, alpha=None, **EVERYTHING)
    # Scoring every candidate in full is the search without the stage.
    for n in (index.len, 10**6):
        got = index.batch_search(tokens, 8, 3, alpha=None, k_docs_fully_scored=n, **EVERYTHING)
        np.testing.assert_array_equal(got[1], plain[1])
    # Fewer fully scored: other (real) results where the centroid order misleads, the same
    # whatever the thread count; none at all with 0, but search_many raises it to k.
    few = index.batch_search(tokens, 8, 3, alpha=None, k_docs_fully_scored=3, **EVERYTHING)
    assert not np.array_equal(few[1], plain[1]) and np.all(few[1] < index.len)
    for threads in (1, 2):
        np.testing.assert_array_equal(
            index.batch_search(tokens, 8, 3, alpha=None, k_docs_fully_scored=3, num_threads=threads,
                               **EVERYTHING)[1], few[1])
    assert np.all(index.search(q[0], 3, k_docs_fully_scored=0)[1] == SENTINEL_ID)
    np.testing.assert_array_equal(
        index.search_many(list(q), 3, alpha=None, k_docs_fully_scored=0, **EVERYTHING)[1], few[1])


def test_k_docs_partly_scored_adds_a_stage_before_full_scoring(scattered):
    index, _ = scattered
    rng = np.random.default_rng(5)
    tokens = rng.normal(size=(16, 32)).astype(np.float32)
    options = dict(alpha=None, k_docs_fully_scored=3, **EVERYTHING)
    few = index.batch_search(tokens, 8, 3, **options)
    plain = index.batch_search(tokens, 8, 3, alpha=None, **EVERYTHING)
    # Passing no more than are fully scored leaves nothing for the stage to cut.
    for partly in (None, 0, 3):
        np.testing.assert_array_equal(
            index.batch_search(tokens, 8, 3, k_docs_partly_scored=partly, **options)[1], few[1])
    # Part of each code ranks better than the centroids alone: closer to full scoring (which
    # still sees only 3 documents), and the same whatever the thread count.
    staged = [index.batch_search(tokens, 8, 3, k_docs_partly_scored=index.len, num_threads=t,
                                 **options) for t in (1, 2)]
    np.testing.assert_array_equal(staged[0][1], staged[1][1])
    assert np.all(staged[0][1] < index.len)
    agree = [np.sum(got[1] == plain[1]) for got in (few, staged[0])]
    assert agree[0] < agree[1] < plain[1].size, agree


# Values that used to end in the internal fault, in a MemoryError without a message, or in an
# OverflowError that did not say which argument: each names the argument (and the size).
@pytest.mark.parametrize("method, kwargs, error, message", [
    ("search", dict(k=2**61), ValueError,
     f"k={2**61} is too large: result matrices of 1 x {2**61} entries exceed the largest "
     "array size"),
    ("batch", dict(k=2**61), ValueError, f"k={2**61} is too large: "),
    ("search", dict(k=10**12), MemoryError,
     "k=1000000000000: result matrices of 1 x 1000000000000 entries need 8000000000000 bytes, "
     "more than this machine's memory ("),
    ("many", dict(k=10**12), MemoryError,
     "n_queries=2 and k=1000000000000: result matrices of 2 x 1000000000000 entries need "),
    ("search", dict(k=-1), OverflowError, "k must be >= 0; got -1"),
    ("batch", dict(k=-1), OverflowError, "k must be >= 0; got -1"),
    ("many", dict(k=-(2**70)), OverflowError, f"k must be >= 0; got {-(2**70)}"),
    ("batch", dict(num_threads=-1), OverflowError, "num_threads must be >= 0; got -1"),
    ("many", dict(num_threads=-1), OverflowError, "num_threads must be >= 0; got -1"),
    ("search", dict(beta=-1), OverflowError, "beta must be >= 0; got -1"),
    ("search", dict(k_docs_to_score=-5), OverflowError, "k_docs_to_score must be >= 0; got -5"),
    ("many", dict(k_docs_fully_scored=-3), OverflowError,
     "k_docs_fully_scored must be >= 0; got -3"),
    ("batch", dict(k_docs_partly_scored=-1), OverflowError,
     "k_docs_partly_scored must be >= 0; got -1"),
    ("search", dict(k_docs_partly_scored=5), ValueError,
     "k_docs_partly_scored needs k_docs_fully_scored: how many of them are scored in full"),
    ("search", dict(lambda_=NAN), ValueError, "lambda_ must be finite (None means 0); got nan"),
    ("batch", dict(lambda_=INF), ValueError, "lambda_ must be finite (None means 0); got inf"),
    ("many", dict(lambda_=-INF), ValueError, "lambda_ must be finite (None means 0); got -inf"),
    ("search", dict(lambda_=1e300), ValueError, "lambda_ must be finite (None means 0); got inf"),
])
def test_out_of_range_values_name_their_argument(index, queries, method, kwargs, error, message):
    q = queries[3]
    calls = {
        "search": lambda: index.search(q, **kwargs),
        "batch": lambda: index.batch_search(np.concatenate([q, q]), 2, **kwargs),
        "many": lambda: index.search_many([q, q], **kwargs),
    }
    with pytest.raises(error) as caught:
        calls[method]()
    assert type(caught.value) is error
    assert str(caught.value).startswith(message)


def test_threads_that_cannot_start_are_a_memory_error(index, tmp_path):
    # Address space for far fewer than 1024 thread stacks: the threads cannot start, whatever
    # the machine's load.
    if under_address_sanitizer():
        pytest.skip("AddressSanitizer reserves more address space than the limit allows")
    path = str(tmp_path / "index")
    index.save(path)
    code = (
        "import resource, sys, numpy as np\n"
        "from orvanel import Orvanel\n"
        "index = Orvanel.load(sys.argv[1])\n"
        "tokens = np.ones((4, 32), np.float32)\n"
        "index.batch_search(tokens, 4, num_threads=2)\n"
        "with open('/proc/self/statm') as f:\n"
        "    used = int(f.read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    index.batch_search(tokens, 4, num_threads=1024)\n"
        "except MemoryError as error:\n"
        "    print(error)\n"
        "print(index.batch_search(tokens, 4, num_threads=2)[1].shape)\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                            cwd=here, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("num_threads=1024: the system could not start that many worker "
                               "threads (")
    assert lines[0].endswith("); use fewer, or 0 for the shared pool")
    assert lines[1] == "(4, 10)"
