"""Tac.train on .npy files, and auto_build_params's values and warning."""

import contextlib
import io
import multiprocessing
import pathlib
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import orvanel

UNTRAINED = "Tac has not been trained yet; call train() first"
SATURATION = (
    "total_centroids={} exceeds the saturation point ({}). Capping to {}. "
    "Extra centroids beyond this point would be empty."
)


def corpus(counts, dim=8, seed=0, id_dtype=np.uint32, ids=None):
    """Token vectors (float16) and ids: type t has counts[t] vectors spread around the point
    (10 t, 10 t, ...), the types interleaved; ids default to 0, 1, 2, ..."""
    rng = np.random.default_rng(seed)
    ids = np.arange(len(counts)) if ids is None else np.asarray(ids)
    labels = rng.permutation(np.repeat(np.arange(len(counts)), counts))
    vectors = 10.0 * labels[:, None] + rng.standard_normal((len(labels), dim))
    return vectors.astype(np.float16), ids[labels].astype(id_dtype)


def write(tmp_path, vectors, token_ids, tag=""):
    vectors_path = tmp_path / f"vectors{tag}.npy"
    ids_path = tmp_path / f"ids{tag}.npy"
    np.save(vectors_path, vectors)
    np.save(ids_path, token_ids)
    return str(vectors_path), str(ids_path)


def results(tac):
    return tac.centroids_f16, tac.assignments, tac.n_centroids, tac.dim


def assert_same(a, b):
    assert a[2:] == b[2:]
    np.testing.assert_array_equal(a[0].view(np.uint16), b[0].view(np.uint16))
    np.testing.assert_array_equal(a[1], b[1])


def test_train_produces_one_block_per_token_type_in_id_order(tmp_path, capfd):
    # Ids deliberately out of order, one of them beyond 32 bits; thresholds that make every
    # type active.
    type_ids = [7, 3, 10**12]
    vectors, ids = corpus([400, 300, 500], ids=type_ids, id_dtype=np.uint64)
    tac = orvanel.Tac(30, micro_threshold=10, small_threshold=20)
    assert tac.train(*write(tmp_path, vectors, ids)) is None
    capfd.readouterr()

    assert (tac.n_centroids, tac.dim) == (30, 8)
    assert repr(tac) == "<Tac: n_centroids=30, dim=8>"
    centroids, f16 = tac.centroids, tac.centroids_f16
    assert (centroids.dtype, f16.dtype) == (np.float32, np.float16)
    assert centroids.shape == f16.shape == (30, 8)
    np.testing.assert_array_equal(centroids, f16.astype(np.float32))
    assignments = tac.assignments
    assert assignments.dtype == np.uint32 and assignments.shape == (len(ids),)
    assert assignments.max() < 30

    # Each type's centroids form one block, blocks in ascending id: 3 (near 10), 7 (near 0),
    # 10**12 (near 20); every vector is assigned inside its own type's block.
    level = np.rint(centroids.mean(axis=1) / 10)
    blocks = [np.flatnonzero(level == v) for v in (1, 0, 2)]
    assert np.concatenate(blocks).tolist() == list(range(30))
    for type_id, block in zip(sorted(type_ids), blocks):
        assert set(assignments[ids == type_id]) <= set(block)

    # Every property returns a new array.
    tac.centroids[:] = 0
    tac.assignments[:] = 0
    np.testing.assert_array_equal(tac.centroids, centroids)
    np.testing.assert_array_equal(tac.assignments, assignments)


@pytest.mark.parametrize(
    "settings, heuristic",
    [
        ({}, {}),
        ({"micro_threshold": 50, "small_threshold": 150},
         {"tac_micro_threshold": 50, "tac_small_threshold": 150}),
    ],
)
def test_automatic_budget_comes_from_the_heuristic(tmp_path, capfd, settings, heuristic):
    # 4090 vectors: the size term is 32, the estimates 86 and 66.
    vectors, ids = corpus([400] * 8 + [100] * 6 + [40] * 6 + [5] * 10, dim=4)
    paths = write(tmp_path, vectors, ids)
    expected = orvanel.auto_build_params(ids, **heuristic)["total_centroids"]
    tac = orvanel.Tac(**settings)
    tac.train(*paths)
    assert tac.n_centroids == expected
    assert "Budget: {} centroids\n".format(expected) in capfd.readouterr().out


def test_ids_beyond_32_bits_stay_separate_types(tmp_path, capfd):
    # 1 and 2**32 + 1 share their low 32 bits, which only the automatic budget looks at.
    vectors, ids = corpus([300, 300], ids=[1, 2**32 + 1], id_dtype=np.int64)
    tac = orvanel.Tac(8, micro_threshold=10, small_threshold=20)
    tac.train(*write(tmp_path, vectors, ids))
    capfd.readouterr()
    first, second = tac.assignments[ids == 1], tac.assignments[ids == 2**32 + 1]
    assert first.max() < 4 <= second.min()


def test_training_is_reproducible(tmp_path, capfd):
    vectors, ids = corpus([2000, 700, 300, 50, 5], dim=16)
    paths = write(tmp_path, vectors, ids)
    tac = orvanel.Tac()
    tac.train(*paths)
    first = results(tac)
    tac.train(*paths)
    assert_same(results(tac), first)

    # Another process (other hash seeds, another pool) gives the same bits.
    code = (
        "import sys, numpy as np, orvanel\n"
        "tac = orvanel.Tac()\n"
        "tac.train(sys.argv[1], sys.argv[2])\n"
        "np.save(sys.argv[3], tac.centroids_f16)\n"
        "np.save(sys.argv[4], tac.assignments)\n"
    )
    out_c, out_a = tmp_path / "c.npy", tmp_path / "a.npy"
    subprocess.run([sys.executable, "-c", code, *paths, str(out_c), str(out_a)], check=True,
                   capture_output=True)
    assert_same((np.load(out_c), np.load(out_a), first[2], first[3]), first)


def test_training_again_replaces_everything(tmp_path, capfd):
    tac = orvanel.Tac(12, micro_threshold=10, small_threshold=20)
    tac.train(*write(tmp_path, *corpus([300, 200], dim=8), tag="a"))
    tac.train(*write(tmp_path, *corpus([100, 100, 100], dim=5, seed=1), tag="b"))
    capfd.readouterr()
    assert (tac.n_centroids, tac.dim) == (12, 5)
    assert tac.centroids.shape == tac.centroids_f16.shape == (12, 5)
    assert tac.assignments.shape == (300,)


def test_failures_keep_the_previous_result(tmp_path, capfd):
    good = write(tmp_path, *corpus([300, 300]), tag="good")
    tac = orvanel.Tac(8, micro_threshold=10, small_threshold=20)
    tac.train(*good)
    before = results(tac)

    vectors, ids = corpus([500, 500], dim=3)
    short = write(tmp_path, vectors, ids[:999], tag="short")
    no_columns = write(tmp_path, np.zeros((4, 0), np.float16), np.zeros(4, np.uint32), tag="flat")
    wide = write(tmp_path, vectors.astype(np.float32), ids, tag="wide")
    missing = str(tmp_path / "missing.npy")
    cases = [
        (short, ValueError, "token_ids length (999) != n_tokens (1000)"),
        (no_columns, ValueError, "vectors must have at least one column"),
        (wide, ValueError, "Expected f16 (2-byte) dtype"),
        ((missing, good[1]), OSError, missing + ": "),
        ((good[0], missing), OSError, missing + ": "),
        ((pathlib.Path(good[0]), good[1]), TypeError, "argument 'vectors_path': "),
        ((good[0], good[1].encode()), TypeError, "argument 'token_ids_path': "),
        ((good[0], 5), TypeError, "argument 'token_ids_path': "),
    ]
    for paths, error, message in cases:
        with pytest.raises(error) as info:
            tac.train(*paths)
        assert type(info.value) is error
        assert str(info.value).startswith(message), str(info.value)
        assert_same(results(tac), before)
    assert repr(tac) == "<Tac: n_centroids=8, dim=8>"


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"n_iter": 0}, "n_iter must be at least 1"),
        ({"max_sample_size": 0}, "max_sample_size must be at least 1"),
    ],
)
def test_settings_without_work_are_refused_before_reading(tmp_path, settings, message):
    tac = orvanel.Tac(4, **settings)
    missing = str(tmp_path / "missing.npy")
    with pytest.raises(ValueError) as info:
        tac.train(missing, missing)
    assert str(info.value) == message
    with pytest.raises(RuntimeError, match=r"^Tac has not been trained yet; call train\(\) first$"):
        tac.n_centroids


def test_budget_above_the_vector_count_is_capped(tmp_path, capfd):
    vectors, ids = corpus([6000, 3000, 1000], dim=4)
    tac = orvanel.Tac(10**9)
    tac.train(*write(tmp_path, vectors, ids))
    captured = capfd.readouterr()
    assert captured.err == (
        "[TAC] Warning: total_centroids (1000000000) > n_vectors (10000); capping to n_vectors "
        "to avoid k-means crash.\n"
    )
    assert "Budget: 10000 centroids\n" in captured.out
    assert 0 < tac.n_centroids <= 10000
    assert tac.assignments.max() < tac.n_centroids


def test_budget_below_the_minimum_falls_back_to_one_kmeans(tmp_path, capfd):
    vectors, ids = corpus([600, 300, 200, 50], dim=4)  # minimum 1 + 2 * 1 + 4 * 2 = 11
    tac = orvanel.Tac(10, verbose=True)
    tac.train(*write(tmp_path, vectors, ids))
    captured = capfd.readouterr()
    assert captured.err == (
        "[TAC] Warning: total_centroids (10) < minimum TAC budget (11 = 1\u00d71 + 1\u00d72 + "
        "2\u00d74). TAC is designed for large-scale datasets; falling back to global k-means.\n"
    )
    assert "Damped Spread" not in captured.out and "TAC complete" not in captured.out
    assert tac.n_centroids == 10
    assert tac.centroids.shape == (10, 4)
    assert tac.assignments.max() < 10


def test_progress_goes_to_file_descriptor_1(tmp_path, capfd):
    vectors, ids = corpus([600, 100, 5], dim=4)
    paths = write(tmp_path, vectors, ids)

    python_stdout = io.StringIO()
    with contextlib.redirect_stdout(python_stdout):
        orvanel.Tac(8).train(*paths)
    assert python_stdout.getvalue() == ""
    quiet = capfd.readouterr().out
    assert quiet.startswith("\n=== Damped Spread Centroid Allocation ===\nTotal vectors: 705\n")
    assert "=== TAC:" not in quiet and "Top 20 allocations" not in quiet

    orvanel.Tac(8, verbose=True).train(*paths)
    loud = capfd.readouterr().out
    assert loud.startswith(
        "=== TAC: 705 vectors \u00d7 dim=4, 3 unique token types, budget=8 centroids ===\n"
        "\n=== Damped Spread Centroid Allocation ===\n"
    )
    assert "\nTop 20 allocations:\n" in loud
    tail = loud[loud.index("\n=== Training per-token k-means ===\n"):]
    assert tail.startswith(
        "\n=== Training per-token k-means ===\n"
        "\n=== Concatenating centroids and remapping assignments ===\n"
        "\u2713 TAC complete in "
    )
    assert tail.endswith(" \u2014 8 centroids produced\n")


def test_other_threads_run_while_training(tmp_path, capfd):
    # Large enough that training lasts well beyond the 0.1 s the check needs on a fast machine.
    vectors, ids = corpus([60000] * 5, dim=32)
    paths = write(tmp_path, vectors, ids)
    tac = orvanel.Tac(1000)
    stamps, done = [], threading.Event()

    def tick():
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        start = time.perf_counter()
        tac.train(*paths)
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
    capfd.readouterr()
    assert end - start > 0.1, "the corpus is too small to tell"
    # The lock may change hands at the edges of the call; in between only a released lock lets
    # the other thread run. Any tick inside tells: a count of many would also depend on how often
    # a loaded machine gives the ticking thread a core.
    inside = [t for t in stamps if start + 0.03 < t < end - 0.03]
    assert len(inside) >= 1


def _train_in_child(paths, queue):
    tac = orvanel.Tac()
    tac.train(*paths)
    queue.put((tac.centroids_f16, tac.assignments, tac.n_centroids, tac.dim))


def test_forked_child_can_train(tmp_path, capfd):
    vectors, ids = corpus([3000, 800, 300, 20], dim=16)
    paths = write(tmp_path, vectors, ids)
    tac = orvanel.Tac()
    tac.train(*paths)  # the parent's worker threads exist before the fork
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_train_in_child, args=(paths, queue))
    child.start()
    try:
        got = queue.get(timeout=120)
    finally:
        child.join(timeout=120)
        if child.is_alive():
            child.kill()
    capfd.readouterr()
    assert child.exitcode == 0
    assert_same(got, results(tac))


IDS_300_100_10 = np.repeat(np.array([4, 9, 2], np.uint32), [300, 100, 10])


@pytest.mark.parametrize(
    "ids, kwargs, expected, warned",
    [
        # Two active types (400 vectors) and one micro type: sat_cap 400 // 39 + 1 = 11,
        # estimate ceil(1.1 * (1 + 2 * 4)) = 10.
        (IDS_300_100_10, {}, (10, 32, 64, 11, 4), None),
        (IDS_300_100_10, {"total_centroids": 50}, (11, 32, 64, 11, 4), (50, 11, 11)),
        (IDS_300_100_10, {"total_centroids": 11}, (11, 32, 64, 11, 4), None),
        (IDS_300_100_10, {"total_centroids": 3}, (3, 32, 64, 11, 4), None),
        # An explicit micro threshold leaves the automatic small one at twice the automatic
        # micro one, even below it: 100 stays active instead of becoming small.
        (IDS_300_100_10, {"tac_micro_threshold": 80}, (10, 80, 64, 11, 4), None),
        (IDS_300_100_10, {"tac_micro_threshold": 20, "tac_small_threshold": 150},
         (8, 20, 150, 10, 4), None),
        (np.zeros(0, np.uint32), {}, (1, 32, 64, 0, 1), None),
        (np.zeros(0, np.uint32), {"total_centroids": 5}, (0, 32, 64, 0, 1), (5, 0, 0)),
        (np.zeros(5_000_000, np.uint32), {}, (32768, 64, 128, 128205, 32768), None),
    ],
)
def test_auto_build_params_values(ids, kwargs, expected, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        params = orvanel.auto_build_params(ids, **kwargs)
    keys = ["total_centroids", "tac_micro_threshold", "tac_small_threshold", "sat_cap", "formula"]
    assert list(params) == keys
    assert tuple(params.values()) == expected
    assert all(type(v) is int for v in params.values())
    if warned is None:
        assert caught == []
    else:
        assert [(w.category, str(w.message)) for w in caught] == [
            (UserWarning, SATURATION.format(*warned))
        ]


def test_auto_build_params_warning_as_error_returns_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"^total_centroids=50 exceeds the saturation point"):
            orvanel.auto_build_params(IDS_300_100_10, total_centroids=50)


def test_auto_build_params_reads_memory_mapped_and_read_only_arrays(tmp_path):
    np.save(tmp_path / "ids.npy", IDS_300_100_10)
    mapped = np.load(tmp_path / "ids.npy", mmap_mode="r")
    frozen = IDS_300_100_10.copy()
    frozen.flags.writeable = False
    for ids in (mapped, frozen):
        assert orvanel.auto_build_params(ids)["sat_cap"] == 11
