"""Quiet builds: quiet=True on every method that prints writes nothing to file descriptors 1 and
2 (captured at the descriptors themselves), while warnings still reach Python's warnings and
errors still raise; the switch belongs to the call, not to the process."""

import contextlib
import os
import tempfile
import threading
import warnings

import numpy as np
import pytest

from orvanel import Orvanel, Tac
from synthetic import FAST, make_corpus, write_corpus


@contextlib.contextmanager
def descriptors_captured():
    """Sends file descriptors 1 and 2 to temporary files; yields a dict that holds their text,
    {1: ..., 2: ...}, once the block ends."""
    captured = {}
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        saved = {1: os.dup(1), 2: os.dup(2)}
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        try:
            yield captured
        finally:
            for fd, copy in saved.items():
                os.dup2(copy, fd)
                os.close(copy)
            for fd, sink in ((1, out), (2, err)):
                sink.seek(0)
                captured[fd] = sink.read().decode()


@pytest.fixture(scope="module")
def corpus():
    return make_corpus(n_docs=80, dim=32, seed=3)


@pytest.fixture(scope="module")
def files(corpus, tmp_path_factory):
    """The corpus's .npy files plus the centroids and assignments of a TAC run on them."""
    vectors, token_ids, _ = corpus
    directory = tmp_path_factory.mktemp("quiet")
    paths = write_corpus(directory, *corpus)
    centroids = np.stack([vectors[token_ids == t].astype(np.float32).mean(axis=0)
                          for t in range(6)])
    extra = [str(directory / "c.npy"), str(directory / "a.npy")]
    np.save(extra[0], centroids)
    np.save(extra[1], token_ids.astype(np.int64))
    return paths, extra


def calls(corpus, files):
    """Each method that prints, as a function of its quiet switch."""
    vectors, token_ids, doclens = corpus
    paths, extra = files
    # A TAC budget below the minimum makes TAC warn on descriptor 2 too.
    return {
        "build": lambda quiet: Orvanel.build(*paths, **FAST, quiet=quiet),
        "build_from_arrays": lambda quiet: Orvanel.build_from_arrays(
            vectors, token_ids, doclens, **FAST, quiet=quiet),
        "build_from_tac": lambda quiet: Orvanel.build_from_tac(
            *paths, *extra, hnsw_m=8, ef_construction=32, pq_n_iter=3, quiet=quiet),
        "with_documents": lambda quiet: Orvanel.build_from_arrays(
            vectors, token_ids, doclens, **FAST, quiet=True).with_documents(
            vectors[:30], token_ids[:30], np.array([30], np.int32), quiet=quiet),
        "Tac.train": lambda quiet: Tac(1, n_iter=2, verbose=True).train(
            paths[0], paths[1], quiet=quiet),
    }


@pytest.mark.parametrize("method", ["build", "build_from_arrays", "build_from_tac",
                                    "with_documents", "Tac.train"])
def test_quiet_writes_nothing_to_the_descriptors(corpus, files, method):
    call = calls(corpus, files)[method]
    with descriptors_captured() as loud:
        loud_result = call(False)
    with descriptors_captured() as quiet:
        quiet_result = call(True)
    assert quiet == {1: "", 2: ""}
    if method != "with_documents":  # adding documents has nothing to report
        assert loud[1] != ""
    if method == "Tac.train":
        assert loud[2] != ""  # the budget warning
    if isinstance(loud_result, Orvanel):
        query = np.ones((3, 32), np.float32)
        for a, b in zip(loud_result.search(query), quiet_result.search(query)):
            np.testing.assert_array_equal(a, b)


def test_quiet_builds_still_warn_and_raise(corpus):
    vectors, token_ids, doclens = corpus
    with descriptors_captured() as captured:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST, pq_subspaces=12,
                                      quiet=True)
        with pytest.raises(ValueError, match=r"^Corpus has only 255 token\(s\)"):
            Orvanel.build_from_arrays(vectors[:255], token_ids[:255],
                                      np.array([255], np.int32), quiet=True)
    assert captured == {1: "", 2: ""}
    assert [str(w.message).split(" requested")[0] for w in caught] == ["pq_subspaces=12"]
    with pytest.raises(TypeError, match=r"^argument 'quiet': 'int' object cannot be converted"):
        Orvanel.build_from_arrays(vectors, token_ids, doclens, quiet=1)


def test_a_quiet_build_leaves_another_threads_build_loud(corpus):
    # The quiet switch is the call's, not the process's: a loud build running beside quiet ones
    # prints all of its lines (which lines, not their order, since the builds run at once).
    vectors, token_ids, doclens = corpus

    def build(quiet):
        Orvanel.build_from_arrays(vectors, token_ids, doclens, **FAST, quiet=quiet)

    with descriptors_captured() as alone:
        build(False)
    with descriptors_captured() as together:
        threads = [threading.Thread(target=build, args=(quiet,))
                   for quiet in (True, False, True)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len(together[1].splitlines()) == len(alone[1].splitlines()) > 10
    assert together[2] == alone[2] == ""
