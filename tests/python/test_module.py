"""Module surface: exported names, class objects, Tac construction, argument binding and
conversion, the binding of objects to the thread that created them, and the release of the
interpreter lock during long calls."""

import gc
import importlib
import inspect
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import orvanel
from synthetic import FAST, make_corpus

TAC_SIGNATURE = (
    "(n_centroids=None, *, n_iter=None, verbose=False, max_sample_size=None, "
    "micro_threshold=None, small_threshold=None)"
)
UNTRAINED = "Tac has not been trained yet; call train() first"
TAC_PROPERTY_DOCS = {
    "centroids": "Coarse centroids as f32, shape `[n_centroids, dim]`.",
    "centroids_f16": "Coarse centroids as f16 (raw), shape `[n_centroids, dim]`.",
    "assignments": "Per-token centroid assignment, shape `[n_tokens]`.",
    "n_centroids": "Actual number of centroids produced (equals the budget after reconciliation).",
    "dim": "Token-vector dimensionality.",
}


def run_on_other_thread(fn):
    """Runs fn on a new thread and returns the BaseException it raised (or None)."""
    caught = []

    def target():
        try:
            fn()
        except BaseException as error:  # noqa: B036 - the internal fault is not an Exception
            caught.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return caught[0] if caught else None


def test_exported_names_in_order():
    assert orvanel.__all__ == ["Orvanel", "Tac", "auto_build_params"]
    assert orvanel.__doc__ == ""
    out = subprocess.run(
        [sys.executable, "-c", "import orvanel; print(orvanel.__all__)"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout == "['Orvanel', 'Tac', 'auto_build_params']\n"


def test_reimport_returns_the_same_module_and_classes():
    saved = {name: sys.modules.pop(name) for name in ("orvanel", "orvanel._orvanel")}
    try:
        again = importlib.import_module("orvanel")
        assert sys.modules["orvanel._orvanel"] is saved["orvanel._orvanel"]
        assert again.Orvanel is saved["orvanel"].Orvanel
        assert again.Tac is saved["orvanel"].Tac
        assert again.__all__ == saved["orvanel"].__all__
    finally:
        sys.modules.update(saved)


def test_import_in_a_subinterpreter_is_refused():
    code = (
        "import orvanel\n"
        "try:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "except ImportError:\n"
        "    raise SystemExit(3)\n"
        "sub = interpreters.create()\n"
        "interpreters.run_string(sub, '''\n"
        "try:\n"
        "    import orvanel\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('imported')\n"
        "''')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if result.returncode == 3:
        pytest.skip("no subinterpreter support in this Python")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("cls", [orvanel.Orvanel, orvanel.Tac])
def test_classes_are_plain_orvanel_classes(cls):
    assert cls.__module__ == "orvanel"
    assert cls.__mro__ == (cls, object)
    assert not cls.__doc__


def test_orvanel_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for Orvanel$"):
        orvanel.Orvanel()


def test_text_signatures():
    assert str(inspect.signature(orvanel.Tac)) == TAC_SIGNATURE
    assert str(inspect.signature(orvanel.auto_build_params)) == (
        "(token_ids, *, total_centroids=None, tac_micro_threshold=None, tac_small_threshold=None)"
    )
    assert orvanel.auto_build_params.__doc__.startswith(
        "Compute recommended TAC build parameters from a flat token-ID array.\n\n"
    )


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((), {}, "<Tac: budget=auto, not yet trained>"),
        ((None,), {}, "<Tac: budget=auto, not yet trained>"),
        ((5000,), {}, "<Tac: budget=5000, not yet trained>"),
        ((), {"n_centroids": np.uint64(2**64 - 1)}, f"<Tac: budget={2**64 - 1}, not yet trained>"),
        ((np.int32(7),), {"n_iter": 0, "verbose": np.bool_(True)}, "<Tac: budget=7, not yet trained>"),
        (
            (),
            {"n_iter": None, "verbose": False, "max_sample_size": np.int64(10),
             "micro_threshold": np.uint8(3), "small_threshold": None},
            "<Tac: budget=auto, not yet trained>",
        ),
    ],
)
def test_tac_construction_and_repr(args, kwargs, text):
    assert repr(orvanel.Tac(*args, **kwargs)) == text


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {"n_iter": 1.5}, TypeError, "argument 'n_iter': "),
        (("5",), {}, TypeError, "argument 'n_centroids': "),
        ((), {"verbose": None}, TypeError, "argument 'verbose': "),
        ((), {"verbose": 1}, TypeError, "argument 'verbose': "),
        ((), {"max_sample_size": np.float64(3.0)}, TypeError, "argument 'max_sample_size': "),
        ((), {"micro_threshold": -1}, OverflowError, ""),
        ((), {"small_threshold": 2**64}, OverflowError, ""),
        ((-5,), {}, OverflowError, ""),
        ((), {"n_clusters": 3}, TypeError, "Tac() got an unexpected keyword argument 'n_clusters'"),
        ((1, 2), {}, TypeError, "Tac() takes at most 1 positional argument (2 given)"),
        ((1,), {"n_centroids": 2}, TypeError, "argument for Tac() given by name ('n_centroids')"),
    ],
)
def test_tac_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        orvanel.Tac(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if message.startswith("argument '"):
        # The conversion error is kept as the cause and its text follows the prefix.
        cause = info.value.__cause__
        assert isinstance(cause, TypeError)
        assert str(info.value) == message + str(cause)


def test_keyword_only_parameters_refuse_positions():
    with pytest.raises(TypeError, match="positional"):
        orvanel.Tac(10, 5)


@pytest.mark.parametrize("name", sorted(TAC_PROPERTY_DOCS))
def test_tac_properties_before_training(name):
    assert getattr(orvanel.Tac, name).__doc__ == TAC_PROPERTY_DOCS[name]
    with pytest.raises(RuntimeError, match=r"^Tac has not been trained yet; call train\(\) first$"):
        getattr(orvanel.Tac(10), name)


def small_index():
    vectors, token_ids, doclens = make_corpus(n_docs=30, dim=32, seed=5)
    return orvanel.Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **FAST)


# Each class: how to make an instance, its internal type name, uses that touch the instance.
BOUND_CLASSES = {
    "Tac": (orvanel.Tac, "PyTac", [repr, lambda tac: tac.dim, lambda tac: tac.centroids]),
    "Orvanel": (small_index, "PyOrvanel",
                [repr, lambda index: index.len,
                 lambda index: index.search(np.ones((1, 32), np.float32)),
                 lambda index: index.get_document_embeddings(0)]),
}


@pytest.mark.parametrize("cls", sorted(BOUND_CLASSES))
def test_objects_refuse_other_threads(cls, capfd):
    make, type_name, uses = BOUND_CLASSES[cls]
    instance = make()
    expected = repr(instance)
    for use in uses:
        error = run_on_other_thread(lambda: use(instance))
        assert error is not None
        assert not isinstance(error, Exception)
        assert isinstance(error, BaseException)
        assert str(error) == f"{type_name} is unsendable, but sent to another thread"
    # The owner thread keeps working.
    assert repr(instance) == expected


@pytest.mark.parametrize("cls", sorted(BOUND_CLASSES))
def test_object_dropped_on_other_thread_is_reported(cls, monkeypatch, capfd):
    make, type_name, _ = BOUND_CLASSES[cls]
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    box = [make()]
    # Instances left in reference cycles by earlier tests (an exception's traceback holds them)
    # go now, on their own thread, rather than in a collection that runs on the other thread.
    gc.collect()
    assert run_on_other_thread(box.pop) is None
    assert len(reports) == 1
    assert reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == (
        f"{type_name} is unsendable, but is being dropped on another thread")

    reports.clear()
    box = [make()]
    box.pop()  # the owner thread drops it quietly
    assert reports == []


def ticks_during(call):
    """Runs call() while another Python thread ticks about once a millisecond and returns the
    ticks counted during the call. A call that holds the interpreter lock lets at most one in."""
    ticks, stop = [0], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        before = ticks[0]
        call()
        return ticks[0] - before
    finally:
        stop.set()
        thread.join()


# How long the calls below last. At most one tick slips in while a call holds the interpreter
# lock; a second is long enough that a released lock lets several in even on a machine whose
# threads wait long for a core.
CALL_SECONDS = 1.0


def slow_pipe(path, delay=CALL_SECONDS):
    """A pipe path that delivers the file at `path` after `delay` seconds, and its writer."""
    writer = subprocess.Popen(["sh", "-c", f"sleep {delay}; cat '{path}'"],
                              stdout=subprocess.PIPE)
    return f"/dev/fd/{writer.stdout.fileno()}", writer


def slow_reader(fifo, delay=CALL_SECONDS):
    """A process that opens the named pipe and drains it only after `delay` seconds."""
    return subprocess.Popen(["sh", "-c", f"exec 3<'{fifo}'; sleep {delay}; cat <&3 >/dev/null"])


def test_long_calls_release_the_interpreter_lock(tmp_path, capfd):
    # Each call waits on a slow pipe (or computes for a while): if it kept the interpreter lock
    # another thread could not tick meanwhile.
    vectors, token_ids, doclens = make_corpus(n_docs=400, dim=32, seed=5)
    paths = [str(tmp_path / name) for name in ("v.npy", "t.npy", "d.npy")]
    for path, array in zip(paths, (vectors, token_ids, doclens)):
        np.save(path, array)
    index = orvanel.Orvanel.build(*paths, **FAST)
    saved = str(tmp_path / "saved.idx")
    index.save(saved)
    assert os.path.getsize(saved) > 2 * 65536  # more than a pipe buffers
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)

    def build():
        pipe, writer = slow_pipe(paths[0])
        with writer:
            orvanel.Orvanel.build(pipe, *paths[1:], **FAST)

    def load():
        pipe, writer = slow_pipe(saved)
        with writer:
            assert orvanel.Orvanel.load(pipe).len == index.len

    def save():
        with slow_reader(fifo) as reader:
            index.save(fifo)
            assert reader.wait(timeout=60) == 0

    # A query long enough that one search takes CALL_SECONDS.
    query = np.ascontiguousarray(vectors[:256].astype(np.float32))
    options = dict(k=10, k_centroids=100, alpha=None)
    while True:
        start = time.monotonic()
        index.search(query, **options)
        if time.monotonic() - start >= CALL_SECONDS:
            break
        query = np.concatenate([query, query])

    def search():
        index.search(query, **options)

    for call in (build, load, save, search):
        assert ticks_during(call) >= 3, call.__name__


@pytest.mark.parametrize(
    "token_ids, kwargs, error, message",
    [
        (np.arange(4, dtype=np.int64), {}, TypeError, "argument 'token_ids': "),
        (np.arange(4, dtype=">u4"), {}, TypeError, "argument 'token_ids': "),
        (np.zeros((2, 2), np.uint32), {}, TypeError, "argument 'token_ids': "),
        ([1, 2, 3], {}, TypeError, "argument 'token_ids': "),
        (np.arange(8, dtype=np.uint32)[::2], {}, ValueError, "token_ids must be C-contiguous"),
        (np.arange(4, dtype=np.uint32), {"total_centroids": -1}, OverflowError, ""),
        (np.arange(4, dtype=np.uint32), {"tac_small_threshold": 2.0}, TypeError,
         "argument 'tac_small_threshold': "),
        (np.arange(4, dtype=np.uint32), {"total": 3}, TypeError, "auto_build_params() got an "),
    ],
)
def test_auto_build_params_argument_errors(token_ids, kwargs, error, message):
    with pytest.raises(error) as info:
        orvanel.auto_build_params(token_ids, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)
    if message == "argument 'token_ids': ":
        assert "cannot be converted" in str(info.value)


def test_missing_required_argument():
    with pytest.raises(TypeError, match=r"^auto_build_params\(\) missing 1 required positional "
                                        r"argument: 'token_ids'$"):
        orvanel.auto_build_params(total_centroids=3)
