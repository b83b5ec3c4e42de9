"""Type information: mypy reads the package's stubs (accepting typical typed code, refusing a
wrong argument), the stubs state the compiled signatures and their defaults, and the installed
distribution carries the stubs, py.typed and its licence."""

import ast
import importlib.metadata
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import orvanel

TYPED_SCRIPT = """\
import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import orvanel

F32Vector = np.ndarray[tuple[int], np.dtype[np.float32]]
U32Vector = np.ndarray[tuple[int], np.dtype[np.uint32]]
F32Matrix = np.ndarray[tuple[int, int], np.dtype[np.float32]]
U32Matrix = np.ndarray[tuple[int, int], np.dtype[np.uint32]]

rng = np.random.default_rng(0)
vectors = rng.standard_normal((1024, 64)).astype(np.float16)
token_ids = rng.integers(0, 10, 1024).astype(np.uint32)
doclens = np.full(8, 128, dtype=np.int32)
index = orvanel.Orvanel.build_from_arrays(
    vectors.view(np.uint16), token_ids, doclens, total_centroids=np.uint64(64), normalize=None
)
from_f16 = orvanel.Orvanel.build_from_arrays(vectors, token_ids, doclens)
query = np.ascontiguousarray(rng.standard_normal((32, 64)), dtype=np.float32)
scores, doc_ids = index.search(query, k=10, alpha=None, lambda_=0.5)
assert_type(scores, F32Vector)
assert_type(doc_ids, U32Vector)
tokens = np.concatenate([query, query])
offsets = np.array([0, 32, 64], dtype=np.uint64)
batch_scores, batch_ids = index.batch_search(tokens, 2, offsets=offsets, num_threads=1)
assert_type(batch_scores, F32Matrix)
assert_type(batch_ids, U32Matrix)
assert_type(index.get_document_embeddings(np.int64(0)), F32Matrix)
grown = index.with_documents(vectors[:256], token_ids[:256], np.full(2, 128, dtype=np.int32))
smaller = grown.without_documents(np.array([0, 9], dtype=np.int16)).without_documents([1])
assert_type(smaller, orvanel.Orvanel)
smaller.search(query, subset=np.arange(4)), smaller.search(query, subset=[True] * smaller.len)
smaller.batch_search(tokens, 2, offsets=offsets, subset=[2, 3])
assert_type(index.len + index.dim + index.n_tokens + index.n_centroids, int)
index.save("corpus.orvanel")
assert_type(orvanel.Orvanel.load("corpus.orvanel"), orvanel.Orvanel)
assert_type(orvanel.Orvanel.load("corpus.orvanel", mmap=True), orvanel.Orvanel)
assert_type(orvanel.auto_build_params(token_ids)["total_centroids"], int)
tac = orvanel.Tac(100, verbose=True)
tac.train("vectors.npy", "token_ids.npy")
assert_type(tac.centroids_f16, np.ndarray[tuple[int, int], np.dtype[np.float16]])
assert_type(tac.assignments, U32Vector)
loaded: npt.NDArray[np.float32] = np.load("query.npy")
index.search(loaded)
shared = orvanel.Orvanel.load("corpus.orvanel", any_thread=True).for_any_thread()
many_scores, many_ids = shared.search_many([query, query[:3]], k=5, num_threads=1)
assert_type(many_ids, U32Matrix)
quiet = orvanel.Orvanel.build_from_arrays(vectors, token_ids, doclens, quiet=True)
quiet.with_documents(vectors[:256], token_ids[:256], np.full(2, 128, np.int32), quiet=True)
tac.train("vectors.npy", "token_ids.npy", quiet=True)
assert_type(orvanel.__version__, str)
try:
    index.search(query)
except orvanel.InternalError as error:
    assert_type(error, orvanel.InternalError)
"""

BROKEN_SCRIPT = """\
import numpy as np

import orvanel

index = orvanel.Orvanel.load("corpus.orvanel")
index.search(np.zeros((4, 64), np.float32), k="ten")
"""


def test_mypy_accepts_typed_code_and_refuses_a_wrong_argument(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "typed.py").write_text(TYPED_SCRIPT)
    (tmp_path / "broken.py").write_text(BROKEN_SCRIPT)
    # Run in an empty folder, so that mypy finds the importable package, not a source tree; a
    # package imported from a build tree (PYTHONPATH) is the one to check, not an installed one.
    env = dict(os.environ)
    package_root = Path(orvanel.__file__).resolve().parent.parent
    if package_root.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package_root)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         "--cache-dir", os.devnull, "typed.py", "broken.py"],
        cwd=tmp_path, capture_output=True, text=True, env=env,
    )
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1, result.stdout + result.stderr
    assert errors[0].startswith("broken.py:6: error: Argument \"k\" to \"search\" of \"Orvanel\" "
                                "has incompatible type \"str\"")
    assert result.returncode == 1


def test_distribution_carries_stubs_and_licence():
    dist = importlib.metadata.distribution("orvanel")
    if Path(dist.locate_file("orvanel/__init__.py")).resolve() != Path(orvanel.__file__).resolve():
        pytest.skip("orvanel is imported from a build tree, not from its installed distribution")
    files = {str(path) for path in dist.files}
    assert {"orvanel/py.typed", "orvanel/_orvanel.pyi", "orvanel/__init__.py"} <= files
    assert dist.metadata["License-Expression"] == "MIT"
    assert "The orvanel developers" in dist.read_text("licenses/LICENSE")


def _stub_parameters(function):
    """(name, kind, default) of a stub's parameters: default is the literal's value, or the
    literal's source where it has no value (an Ellipsis stands for a default not spelt out)."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
    rows = [(a.arg, "positional", d) for a, d in zip(positional, defaults)]
    rows += [(a.arg, "keyword", d) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return [(name, kind, inspect.Parameter.empty if d is None else ast.literal_eval(d))
            for name, kind, d in rows if name not in ("self", "cls")]


def _runtime_parameters(function):
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
             inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds[p.kind], p.default)
            for p in inspect.signature(function).parameters.values() if p.name != "self"]


def test_stubs_state_every_compiled_signature_with_its_defaults():
    # The compiled signatures take their defaults from the core; the stubs are written by hand.
    stub = ast.parse(Path(orvanel.__file__).with_name("_orvanel.pyi").read_text())
    compiled = orvanel._orvanel
    checked = []
    for node in stub.body:
        owner, functions = compiled, [node]
        if isinstance(node, ast.ClassDef):
            owner, functions = getattr(compiled, node.name, None), node.body
        for function in functions:
            if not isinstance(function, ast.FunctionDef):
                continue
            runtime = getattr(owner, function.name, None)
            if function.name == "__init__":
                runtime = owner
            if getattr(runtime, "__text_signature__", None) is None:
                continue
            assert _stub_parameters(function) == _runtime_parameters(runtime), function.name
            checked.append(function.name)
    assert {"search", "batch_search", "search_many", "build", "load", "__init__"} <= set(checked)
