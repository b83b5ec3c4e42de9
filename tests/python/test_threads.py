"""Indexes for every thread: Orvanel.for_any_thread and load(any_thread=True), used at once by
many threads with the serial results, what they derive, their repr, their end on any thread, and
a child forked while another thread searches one of them."""

import gc
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import orvanel
from orvanel import Orvanel
from forking import check_children_forked_while_searching
from synthetic import FAST, make_corpus
from test_module import run_on_other_thread as on_other_thread


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=150, dim=32, n_types=10, seed=11)


@pytest.fixture(scope="module")
def bound(corpus):
    vectors, token_ids, doclens = corpus
    return Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST, quiet=True)


@pytest.fixture(scope="module")
def shared(bound):
    return bound.for_any_thread()


@pytest.fixture(scope="module")
def queries(corpus):
    vectors, _, doclens = corpus
    starts = np.concatenate([[0], np.cumsum(doclens)])
    rng = np.random.default_rng(4)
    out = []
    for n, doc in enumerate((1, 9, 33, 60, 77, 101, 130, 149)):
        rows = vectors[starts[doc]:starts[doc + 1]][: n % 5 + 1].astype(np.float32)
        out.append(np.ascontiguousarray(rows + 0.05 * rng.normal(size=rows.shape), np.float32))
    return out


def test_repr_and_sharing(bound, shared):
    assert repr(bound) == f"<Orvanel: 150 docs, dim=32, {bound.n_centroids} centroids>"
    assert repr(shared) == (
        f"<Orvanel: 150 docs, dim=32, {bound.n_centroids} centroids, any thread>")
    assert type(shared) is Orvanel and shared is not bound
    again = shared.for_any_thread()
    assert repr(again) == repr(shared)


def test_internal_error_is_importable_and_unchanged(bound):
    assert orvanel.InternalError.__module__ == "orvanel"
    assert orvanel.InternalError.__bases__ == (BaseException,)
    assert "InternalError" not in orvanel.__all__
    caught = []

    def call():
        try:
            bound.search(np.ones((1, 32), np.float32))
        except orvanel.InternalError as error:
            caught.append(error)

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    assert [str(error) for error in caught] == [
        "PyOrvanel is unsendable, but sent to another thread"]
    # An index for every thread is made on the thread the index belongs to, not elsewhere.
    assert type(on_other_thread(bound.for_any_thread)) is orvanel.InternalError


def test_eight_threads_give_the_serial_results(shared, corpus, queries, tmp_path):
    vectors, token_ids, doclens = corpus
    tokens = np.concatenate(queries)
    offsets = np.concatenate([[0], np.cumsum([len(q) for q in queries])]).astype(np.uint64)
    extra = (vectors[:40], token_ids[:40], np.array([15, 25], np.int32))

    def work(i):
        """Every kind of call, the same for every worker but its file name."""
        out = {
            "search": [shared.search(q, k=7) for q in queries],
            "batch": shared.batch_search(tokens, len(queries), 7, offsets=offsets),
            "batch1": shared.batch_search(tokens, len(queries), 7, offsets=offsets,
                                          num_threads=1),
            "len": shared.len,
            "repr": repr(shared),
        }
        path = str(tmp_path / f"saved-{i}.idx")
        shared.save(path)
        with open(path, "rb") as file:
            out["file"] = file.read()
        added = shared.with_documents(*extra, quiet=True)
        out["added_repr"] = repr(added)
        out["added"] = added.search(queries[0], k=7)
        return out

    expected = work("serial")
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(work, range(32)))
    for got in results:
        for (s, i), (es, ei) in zip(got["search"], expected["search"]):
            np.testing.assert_array_equal(i, ei)
            np.testing.assert_array_equal(s, es)
        for key in ("batch", "batch1", "added"):
            for a, b in zip(got[key], expected[key]):
                np.testing.assert_array_equal(a, b)
        for key in ("len", "repr", "file", "added_repr"):
            assert got[key] == expected[key], key
    assert expected["added_repr"].endswith(", any thread>")
    # The serial results are those of the index made for one thread.
    np.testing.assert_array_equal(expected["batch"][1],
                                  np.stack([ids for _, ids in expected["search"]]))


def test_derived_and_loaded_indexes(bound, shared, corpus, tmp_path):
    vectors, token_ids, doclens = corpus
    path = str(tmp_path / "index")
    bound.save(path)
    for mmap in (False, True):
        loaded = Orvanel.load(path, mmap=mmap, any_thread=True)
        assert repr(loaded) == repr(shared)
        assert repr(Orvanel.load(path, mmap=mmap)) == repr(bound)
    derived = {
        "with": shared.with_documents(vectors[:40], token_ids[:40], np.array([40], np.int32)),
        "without": shared.without_documents([0, 5]),
    }
    query = np.ones((2, 32), np.float32)
    for name, index in derived.items():
        assert repr(index).endswith(", any thread>"), name
        assert on_other_thread(lambda: index.search(query)) is None
    # What a bound index derives stays bound.
    assert not repr(bound.without_documents([0])).endswith(", any thread>")


def test_dropped_on_another_thread_without_a_report(corpus, monkeypatch):
    vectors, token_ids, doclens = corpus
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    gc.collect()
    box = [Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST,
                                     quiet=True).for_any_thread()]
    thread = threading.Thread(target=box.pop)
    thread.start()
    thread.join()
    assert box == [] and reports == []


def test_options_of_the_new_calls_are_checked(bound, tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'any_thread': 'int' object cannot be"):
        Orvanel.load(str(tmp_path / "x"), any_thread=1)
    with pytest.raises(TypeError, match=r"takes no arguments"):
        bound.for_any_thread(True)


def test_child_forked_while_another_thread_searches_the_same_index(shared, queries):
    # The searching thread takes and returns the index's working memory (under its locks) all the
    # time, so forks land while it holds them; the child then searches that very index.
    tokens = np.concatenate(queries)

    def search_once():
        shared.batch_search(tokens, len(tokens), 5, num_threads=0)
        shared.search(queries[2], k=5)

    check_children_forked_while_searching(shared, queries[4], lambda: search_once, rounds=10)
