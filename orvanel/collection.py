"""A persistent set of documents under the caller's own ids.

An :class:`Orvanel` index numbers its documents 0, 1, 2, ... and never changes; a
:class:`Collection` keeps one behind ids of the caller's choosing (``str`` or ``int``), grows and
shrinks it in place, and stores it in a directory that survives a crash at any moment.

The directory holds:

- ``MANIFEST.json``: the committed generation, naming every file below that belongs to it;
- ``index-G.orvanel``: the index file of generation G (absent while the documents are too few to
  build an index: a corpus needs at least 256 tokens);
- ``ids-G.json``: the id table, one entry per document position, ``null`` for a removed one;
- ``seg-G.vectors.npy``, ``seg-G.token_ids.npy``, ``seg-G.doclens.npy``: the documents added up to
  generation G as given (float16 vectors, uint32 token ids, int32 lengths), kept so that
  :meth:`Collection.rebuild` trains afresh on the originals. Segments are written once and shared
  by later generations;
- ``LOCK``: taken by commit and open, so that an open never removes the files of a commit in
  progress.

Every format is plain (JSON, NumPy's ``.npy`` without pickle, orvanel's index file), so any
version of Python or NumPy reads it.
"""

from __future__ import annotations

import inspect
import json
import operator
import os
import re
import threading
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, NamedTuple, Union, overload

import numpy as np
import numpy.typing as npt

from ._orvanel import Orvanel

try:
    import fcntl
except ImportError:  # pragma: no cover - not POSIX: commits are not guarded against opens
    fcntl = None  # type: ignore[assignment]

__all__ = ["Collection", "Hits"]

# The id of an empty result slot, as Orvanel pads results.
MISSING_ID = 4294967295
# The fewest tokens an index can be built from; fewer are scored exactly.
MIN_BUILD_TOKENS = 256

_MANIFEST = "MANIFEST.json"
_LOCK = "LOCK"
_FORMAT = "orvanel-collection"
_VERSION = 1
_SEGMENT_PARTS = ("vectors", "token_ids", "doclens")
# Every name a commit may leave behind: its own files, the manifest's temporary and the named
# temporary that Orvanel.save falls back to where the system has no unnamed files.
_OWN_FILE = re.compile(
    r"(index-\d+\.orvanel|ids-\d+\.json|seg-\d+\.(vectors|token_ids|doclens)\.npy"
    r"|MANIFEST\.json\.tmp-\d+|\.index-\d+\.orvanel\.tmp-.+)"
)

_BUILD_OPTIONS = frozenset({
    "total_centroids", "tac_n_iter", "tac_micro_threshold", "tac_small_threshold",
    "pq_sample_size", "pq_n_iter", "normalize", "pq_seed", "hnsw_m", "ef_construction",
    "pq_subspaces", "center_dataset",
})
_SEARCH_OPTIONS = frozenset({
    "k_centroids", "k_docs_to_score", "ef_search", "alpha", "beta", "lambda_", "num_threads",
    "k_docs_fully_scored", "k_docs_partly_scored",
})
# The search's own default, which the collection raises to k when it is smaller.
_DEFAULT_K_DOCS_TO_SCORE: int = (
    inspect.signature(Orvanel.batch_search).parameters["k_docs_to_score"].default)

Id = Union[str, int]
_Embedding = Any  # an ndarray of any float dtype, or a torch tensor
_F32Vector = np.ndarray[tuple[int], np.dtype[np.float32]]

# Called at each step of commit() with the step's name; tests set it to stop the process there.
_crash_point: Callable[[str], None] | None = None


def _reached(point: str) -> None:
    if _crash_point is not None:
        _crash_point(point)


class Hits(NamedTuple):
    """The results of one query, best first: the documents' ids (int64 for int ids, object for
    str ids) and their float32 scores. Holds at most ``k`` entries, fewer when fewer documents
    match; never padding."""

    ids: npt.NDArray[Any]
    scores: _F32Vector

    def results(self) -> list[dict[str, Any]]:
        """The hits as records ``{"id": ..., "score": ...}`` of Python values, best first."""
        return [{"id": i, "score": s} for i, s in zip(self.ids.tolist(), self.scores.tolist())]


class _Segment:
    """Documents as added: float16 vectors [n_tokens, dim], uint32 token ids [n_tokens], int32
    lengths [n_docs]. `name` is the file stem once written, None before."""

    def __init__(self, vectors: np.ndarray, token_ids: np.ndarray, doclens: np.ndarray,
                 name: str | None = None) -> None:
        self.vectors = vectors
        self.token_ids = token_ids
        self.doclens = doclens
        self.name = name
        self.starts = np.zeros(len(doclens) + 1, dtype=np.int64)
        np.cumsum(doclens, out=self.starts[1:])

    def document(self, i: int) -> tuple[np.ndarray, np.ndarray]:
        begin, end = int(self.starts[i]), int(self.starts[i + 1])
        return self.vectors[begin:end], self.token_ids[begin:end]


class _View:
    """What a search reads, replaced as a whole by every change so that a search running on
    another thread sees one consistent state. Positions below `index.len` are in the index; with
    no index, the live documents are scored exactly from `exact_*`."""

    def __init__(self, index: Orvanel | None, id_array: np.ndarray, live: np.ndarray,
                 id_to_pos: dict[Id, int], dim: int | None,
                 exact: tuple[np.ndarray, np.ndarray, np.ndarray] | None) -> None:
        self.index = index
        self.id_array = id_array
        self.live = live
        self.id_to_pos = id_to_pos
        self.dim = dim
        # (float32 vectors of the live documents back to back, the start of each, their
        # positions), when there is no index.
        self.exact = exact


def _names(ids: Iterable[Any], limit: int = 5) -> str:
    listed = list(ids)
    shown = ", ".join(repr(i) for i in listed[:limit])
    return shown + (f" and {len(listed) - limit} more" if len(listed) > limit else "")


def _as_id_list(ids: Any, what: str) -> list[Id]:
    if isinstance(ids, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of ids, not one {type(ids).__name__}; "
                        f"pass [{ids!r}]")
    result: list[Id] = []
    for value in ids:
        if isinstance(value, (str, np.str_)):
            result.append(str(value))
        elif isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{what}: {value!r} is not an id; ids are str or int")
        elif isinstance(value, (int, np.integer)):
            number = int(value)
            if not -(2**63) <= number < 2**63:
                raise ValueError(f"{what}: id {number} does not fit in 64 bits")
            result.append(number)
        else:
            raise TypeError(f"{what}: {value!r} ({type(value).__name__}) is not an id; "
                            "ids are str or int")
    return result


def _id_kind(ids: Sequence[Id]) -> str:
    kinds = {"str" if isinstance(i, str) else "int" for i in ids}
    if len(kinds) > 1:
        raise TypeError("ids mix str and int; a collection holds one kind")
    return kinds.pop()


def _to_numpy(array: Any, what: str) -> np.ndarray:
    """A float array from an ndarray or a torch tensor (torch is imported by its caller, never
    here). bfloat16 and other types NumPy lacks are widened by torch first."""
    if type(array).__module__.startswith("torch"):
        tensor = array.detach().cpu()
        if str(tensor.dtype) not in ("torch.float16", "torch.float32", "torch.float64"):
            tensor = tensor.float()
        array = tensor.numpy()
    result: np.ndarray = np.asarray(array)
    if not np.issubdtype(result.dtype, np.floating):
        raise TypeError(f"{what} has dtype {result.dtype}; embeddings must be floating point")
    return result


def _as_matrices(embeddings: Any, what: str) -> list[np.ndarray]:
    """A list of 2-D float arrays from a list of arrays or tensors, or one 3-D array or tensor."""
    if isinstance(embeddings, np.ndarray) or type(embeddings).__module__.startswith("torch"):
        stacked = _to_numpy(embeddings, what)
        if stacked.ndim != 3:
            raise ValueError(f"{what} is a {stacked.ndim}-D array; pass a list of [n_tokens, dim] "
                             "arrays or one [n, n_tokens, dim] array")
        return list(stacked)
    matrices = [_to_numpy(e, f"{what}[{i}]") for i, e in enumerate(embeddings)]
    for i, matrix in enumerate(matrices):
        if matrix.ndim != 2:
            raise ValueError(f"{what}[{i}] has shape {matrix.shape}; each must be "
                             "[n_tokens, dim]")
    return matrices


def _as_queries(queries: Any) -> tuple[list[np.ndarray], bool]:
    """The queries as C-contiguous float32 matrices, and whether one query was given."""
    if isinstance(queries, np.ndarray) or type(queries).__module__.startswith("torch"):
        array = _to_numpy(queries, "queries")
        if array.ndim == 2:
            return [np.ascontiguousarray(array, dtype=np.float32)], True
    matrices = _as_matrices(queries, "queries")
    return [np.ascontiguousarray(m, dtype=np.float32) for m in matrices], False


def _fsync_directory(directory: str) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_file(path: str, write: Callable[[Any], None]) -> None:
    """Writes a new file through `write` and syncs it to the disk."""
    with open(path, "xb") as out:
        write(out)
        out.flush()
        os.fsync(out.fileno())


class _Lock:
    """An exclusive lock on the directory's LOCK file for the duration of a with-block. The
    system drops it when the process ends, so a commit killed half-way blocks nobody."""

    def __init__(self, directory: str) -> None:
        self.path = os.path.join(directory, _LOCK)
        self.fd = -1

    def __enter__(self) -> _Lock:
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        if fcntl is not None:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX)
            except BaseException:
                os.close(self.fd)
                raise
        return self

    def __exit__(self, *exc: object) -> None:
        os.close(self.fd)  # releases the lock


def _read_manifest(directory: str) -> dict[str, Any]:
    path = os.path.join(directory, _MANIFEST)
    try:
        with open(path, "rb") as f:
            manifest = json.loads(f.read())
    except FileNotFoundError:
        raise FileNotFoundError(f"{directory!r} holds no collection (no {_MANIFEST}); create "
                                "one with Collection.create") from None
    except ValueError as error:
        raise ValueError(f"{path!r} is not a collection manifest: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != _FORMAT:
        raise ValueError(f"{path!r} is not a collection manifest")
    if manifest.get("version") != _VERSION:
        raise ValueError(f"{path!r} has version {manifest.get('version')!r}; this orvanel reads "
                         f"version {_VERSION}")
    return manifest


class Collection:
    """A persistent set of multi-vector documents under ids of the caller's choosing.

    Create one with :meth:`create`, reopen it with :meth:`open`. ``add`` and ``remove`` change
    the collection in memory at once (searches see the change); ``commit`` makes the changes
    durable. Searches may run from any thread, also while another thread adds or removes;
    changes are serialised by a lock. One process writes a collection at a time: a commit over
    a generation it did not start from is refused.
    """

    def __init__(self, directory: str, manifest: dict[str, Any], *,
                 _index: Orvanel | None = None, _segments: list[_Segment] | None = None,
                 _ids: list[Id | None] | None = None) -> None:
        # Use create() or open(); the constructor takes what they read.
        self._directory = directory
        self._options: dict[str, Any] = dict(manifest["build_options"])
        self._kind: str | None = manifest["id_kind"]
        self._dim: int | None = manifest["dim"]
        self._generation: int = manifest["generation"]
        self._files: set[str] = _manifest_files(manifest)
        self._index_file: str | None = manifest["index"]
        self._ids_file: str | None = manifest["ids"]
        self._built_docs: int = manifest["built_docs"]
        self._changes: int = manifest["changes"]
        self._segments = _segments or []
        ids = _ids or []
        self._index = _index
        self._index_dirty = False
        self._ids_dirty = False
        self._lock = threading.RLock()
        self._live = np.array([i is not None for i in ids], dtype=bool)
        self._id_to_pos: dict[Id, int] = {i: p for p, i in enumerate(ids) if i is not None}
        self._id_array = _id_array(self._kind, ids)
        self._view = self._make_view()

    # ----------------------------------------------------------------------------------------
    # Creating and opening

    @classmethod
    def create(cls, directory: str | os.PathLike[str], **build_options: Any) -> Collection:
        """Creates an empty collection in `directory` (made if missing, else it must be empty)
        and commits it. `build_options` are the keyword options of
        :meth:`Orvanel.build_from_arrays` (``pq_subspaces=64``, ...), used by every build of
        this collection; they must be plain numbers, booleans or None."""
        directory = os.fspath(directory)
        unknown = sorted(set(build_options) - _BUILD_OPTIONS)
        if unknown:
            raise TypeError(f"unknown build options: {_names(unknown)}; the options are "
                            f"{', '.join(sorted(_BUILD_OPTIONS))}")
        options: dict[str, Any] = {}
        for name, value in build_options.items():
            if isinstance(value, (bool, np.bool_)) or value is None:
                options[name] = None if value is None else bool(value)
            else:
                try:
                    options[name] = operator.index(value)
                except TypeError:
                    raise TypeError(f"build option {name}={value!r} must be an integer, a bool "
                                    "or None") from None
        os.makedirs(directory, exist_ok=True)
        # A create killed before its first commit leaves its LOCK and files of ours, and no
        # manifest: the directory is still free for a collection. Anything else there is not
        # ours to remove.
        names = os.listdir(directory)
        if _LOCK in names and all(n == _LOCK or _OWN_FILE.fullmatch(n) for n in names):
            with _Lock(directory):
                if not os.path.exists(os.path.join(directory, _MANIFEST)):
                    _remove_strays(directory, set())
        if os.path.exists(os.path.join(directory, _MANIFEST)):
            raise FileExistsError(f"{directory!r} already holds a collection; open it with "
                                  "Collection.open")
        if any(name != _LOCK for name in os.listdir(directory)):
            raise FileExistsError(f"{directory!r} is not empty; a collection needs a directory "
                                  "of its own")
        manifest = {"format": _FORMAT, "version": _VERSION, "generation": -1, "dim": None,
                    "id_kind": None, "build_options": options, "index": None, "ids": None,
                    "segments": [], "built_docs": 0, "changes": 0}
        collection = cls(directory, manifest)
        collection._ids_dirty = True
        collection.commit()
        return collection

    @classmethod
    def open(cls, directory: str | os.PathLike[str], *, mmap: bool = True) -> Collection:
        """Opens the collection committed last in `directory`. With `mmap` the index file and
        the stored documents are read in place (see ``Orvanel.load``). Files left by a commit
        that did not finish are removed.

        A mapped index file is not checked against its checksum (that would read every page
        the mapping exists not to read); ``mmap=False`` reads and verifies it."""
        directory = os.fspath(directory)
        _read_manifest(directory)  # a clear error before any lock file is made
        with _Lock(directory):
            manifest = _read_manifest(directory)
            _remove_strays(directory, _manifest_files(manifest))
            try:
                index = None
                if manifest["index"] is not None:
                    index = Orvanel.load(os.path.join(directory, manifest["index"]), mmap=mmap,
                                         any_thread=True)
                segments = [_load_segment(directory, name, mmap) for name in manifest["segments"]]
                with open(os.path.join(directory, manifest["ids"]), "rb") as f:
                    ids = json.loads(f.read())
            except (KeyError, TypeError) as error:
                raise ValueError(f"the collection in {directory!r} is damaged: its manifest "
                                 f"lacks {error}") from None
        _check_loaded(directory, manifest, index, segments, ids)
        return cls(directory, manifest, _index=index, _segments=segments, _ids=ids)

    # ----------------------------------------------------------------------------------------
    # Reading

    @property
    def directory(self) -> str:
        return self._directory

    @property
    def index(self) -> Orvanel | None:
        """The index behind the collection (usable from every thread), None while the documents
        are too few to build one. Its document ids are positions, not the collection's ids."""
        return self._view.index

    @property
    def changes_since_build(self) -> float:
        """Documents added or removed since the last build, as a share of the documents that
        build indexed (see :meth:`rebuild`)."""
        return self._changes / max(self._built_docs, 1)

    def __len__(self) -> int:
        return len(self._view.id_to_pos)

    def __contains__(self, id: object) -> bool:
        if isinstance(id, np.integer):
            id = int(id)
        elif isinstance(id, np.str_):
            id = str(id)
        return id in self._view.id_to_pos

    def ids(self) -> list[Id]:
        """The ids of the documents in the collection, in the order they were added."""
        view = self._view
        return [view.id_array[p].item() if self._kind == "int" else view.id_array[p]
                for p in np.flatnonzero(view.live)]

    def embeddings(self, ids: Iterable[Id]) -> list[np.ndarray[tuple[int, int], np.dtype[np.float32]]]:
        """The stored vectors of the documents `ids`, as given to :meth:`add` (float32
        [n_tokens, dim] each, from the float16 kept). An unknown id raises ValueError."""
        with self._lock:
            positions = self._positions(_as_id_list(ids, "ids"))
            out = []
            for p in positions:
                segment, i = self._locate(p)
                out.append(segment.document(i)[0].astype(np.float32))
            return out

    # ----------------------------------------------------------------------------------------
    # Changing

    def add(self, ids: Iterable[Id], embeddings: Any, token_ids: Any = None) -> None:
        """Adds documents under new ids.

        `ids`: one ``str`` or ``int`` per document, of one kind for the whole collection; an id
        already present (or given twice) raises ValueError naming it. `embeddings`: one
        ``[n_tokens, dim]`` array per document (or one ``[n, n_tokens, dim]`` array), of any
        float dtype or torch tensors; stored as float16. `token_ids`: one integer array per
        document, a token-type id per token (a tokenizer's ids, any integer dtype); omitted,
        every token has type 0.

        The first documents are scored exactly until they hold at least 256 tokens; then an
        index is built from them, and later documents are added to it (``with_documents``)."""
        id_list = _as_id_list(ids, "ids")
        matrices = _as_matrices(embeddings, "embeddings")
        if len(matrices) != len(id_list):
            raise ValueError(f"{len(id_list)} ids but {len(matrices)} documents")
        if not id_list:
            return
        kind = _id_kind(id_list)
        if self._kind is not None and kind != self._kind:
            raise TypeError(f"this collection's ids are {self._kind}, not {kind}")
        dim = matrices[0].shape[1]
        for i, matrix in enumerate(matrices):
            if matrix.shape[0] == 0:
                raise ValueError(f"document {id_list[i]!r} has no tokens")
            if matrix.shape[1] != (self._dim or dim):
                raise ValueError(f"document {id_list[i]!r} has dim {matrix.shape[1]}; this "
                                 f"collection's documents have dim {self._dim or dim}")
        doclens = np.array([m.shape[0] for m in matrices], dtype=np.int32)
        with np.errstate(over="ignore"):
            vectors = np.concatenate([m.astype(np.float16) for m in matrices])
        finite = np.isfinite(vectors).all(axis=1)
        if not finite.all():
            row = int(np.argmin(finite))
            doc = int(np.searchsorted(np.cumsum(doclens), row, side="right"))
            raise ValueError(f"document {id_list[doc]!r} has a value that is not finite in "
                             "float16 (NaN, infinite, or beyond 65504 in magnitude)")
        tokens = self._token_ids(token_ids, doclens, id_list)
        segment = _Segment(vectors, tokens, doclens)
        with self._lock:
            # Checked again: another thread's first add may have fixed them since.
            if self._kind is not None and kind != self._kind:
                raise TypeError(f"this collection's ids are {self._kind}, not {kind}")
            if self._dim is not None and dim != self._dim:
                raise ValueError(f"document {id_list[0]!r} has dim {dim}; this collection's "
                                 f"documents have dim {self._dim}")
            present = [i for i in id_list if i in self._id_to_pos]
            if present:
                raise ValueError("ids already in the collection: " + _names(present))
            if len(set(id_list)) != len(id_list):
                counts: dict[Id, int] = {}
                for given in id_list:
                    counts[given] = counts.get(given, 0) + 1
                twice = [given for given, count in counts.items() if count > 1]
                raise ValueError("ids given more than once: " + _names(twice))
            # Everything that may fail comes first, so that a refused add changes nothing.
            segments = self._segments + [segment]
            live = np.concatenate([self._live, np.ones(len(id_list), dtype=bool)])
            id_array = _id_array(kind, id_list)
            if len(self._live):
                id_array = np.concatenate([self._id_array, id_array])
            if self._index is not None:
                index = self._index.with_documents(vectors, tokens, doclens, quiet=True)
                self._segments, self._live, self._id_array = segments, live, id_array
                base = len(self._live) - len(id_list)
                self._id_to_pos.update((i, base + n) for n, i in enumerate(id_list))
                self._index, self._index_dirty = index, True
                self._changes += len(id_list)
            else:
                kept = self._kind, self._dim
                self._kind, self._dim = kind, dim
                try:
                    self._rebuild_from(segments, live, id_array)
                except BaseException:
                    self._kind, self._dim = kept
                    raise
            self._ids_dirty = True
            self._view = self._make_view()

    def remove(self, ids: Iterable[Id]) -> None:
        """Removes the documents `ids` (an unknown id raises ValueError naming it; nothing is
        removed then). Their ids may be added again."""
        id_list = _as_id_list(ids, "ids")
        with self._lock:
            positions = sorted(set(self._positions(id_list)))
            if not positions:
                return
            if self._index is not None:
                self._index = self._index.without_documents(np.array(positions, np.int64))
                self._index_dirty = True
            live = self._live.copy()
            live[positions] = False
            self._live = live
            id_to_pos = dict(self._id_to_pos)
            for i in set(id_list):
                del id_to_pos[i]
            self._id_to_pos = id_to_pos
            self._ids_dirty = True
            self._changes += len(positions)
            self._view = self._make_view()

    def rebuild(self) -> None:
        """Builds the index afresh from the stored documents of the collection.

        Adding to an index places new tokens on the centroids and codebooks trained on the
        documents of its last build, and removing leaves them as they were; once the
        collection has grown far beyond (or shrunk far below) what that build saw, a fresh
        build fits the documents better. Measured on the synthetic corpus of
        ``benchmarks/corpus.py`` (2,000 documents, 200 queries, recall@10 against exact late
        interaction; ``benchmarks/collection.py --n-docs 2000 --queries 200 --growth``): a fresh
        build 0.933; built on 50 % of the documents and grown to all by ``add``
        (:attr:`changes_since_build` 1.0) 0.917; built on 10 % and grown (9.0) 0.841. So
        rebuild once :attr:`changes_since_build` passes about 1 (the collection has doubled
        since its last build) where recall matters, and always after a collection that started
        small has grown: its first build happens as soon as it holds 256 tokens. A rebuild
        takes a full build's time (an ``add`` of 1 % of the documents took 0.16 % of it).
        Positions are renumbered and removed documents dropped from the stored ones; ids are
        unchanged."""
        with self._lock:
            self._rebuild_from(self._segments, self._live, self._id_array)
            self._view = self._make_view()

    def commit(self) -> None:
        """Makes every change since the last commit durable.

        Writes a new index file, id table and the documents added since, syncs them, then
        switches ``MANIFEST.json`` to them by an atomic rename and syncs the directory; files
        no longer named are removed last. A crash at any moment leaves the last committed
        state, and the next :meth:`open` removes what a commit left half-made."""
        with self._lock, _Lock(self._directory):
            on_disk = None
            if os.path.exists(os.path.join(self._directory, _MANIFEST)):
                on_disk = _read_manifest(self._directory)["generation"]
            if on_disk is not None and on_disk != self._generation:
                raise RuntimeError(f"the collection in {self._directory!r} was committed by "
                                   f"another writer (generation {on_disk}, this one started from "
                                   f"{self._generation}); open it again")
            # What an earlier commit of this object left when it failed (the names it used are
            # the ones this commit uses).
            _remove_strays(self._directory, self._files)
            generation = self._generation + 1
            _reached("start")
            index_file = self._index_file
            if self._index is None:
                index_file = None
            elif self._index_dirty or index_file is None:
                index_file = f"index-{generation}.orvanel"
                self._index.save(os.path.join(self._directory, index_file))
                _reached("index saved")
            unsaved = [s for s in self._segments if s.name is None]
            segments = [s for s in self._segments if s.name is not None]
            if unsaved:
                merged = _Segment(np.concatenate([s.vectors for s in unsaved]),
                                  np.concatenate([s.token_ids for s in unsaved]),
                                  np.concatenate([s.doclens for s in unsaved]),
                                  name=f"seg-{generation}")
                for part in _SEGMENT_PARTS:
                    name = f"{merged.name}.{part}.npy"
                    array: np.ndarray = getattr(merged, part)
                    _write_file(os.path.join(self._directory, name),
                                lambda f, a=array: np.save(f, a, allow_pickle=False))  # type: ignore[misc]
                    _reached(f"segment {part} written")
                segments.append(merged)
            ids_file = self._ids_file
            if self._ids_dirty or ids_file is None:
                ids_file = f"ids-{generation}.json"
                table = [None if not alive else self._id_array[p].item()
                         if self._kind == "int" else self._id_array[p]
                         for p, alive in enumerate(self._live)]
                _write_file(os.path.join(self._directory, ids_file),
                            lambda f: f.write(json.dumps(table, ensure_ascii=False).encode()))
                _reached("ids written")
            manifest = {"format": _FORMAT, "version": _VERSION, "generation": generation,
                        "dim": self._dim, "id_kind": self._kind, "build_options": self._options,
                        "index": index_file, "ids": ids_file,
                        "segments": [s.name for s in segments],
                        "built_docs": self._built_docs, "changes": self._changes}
            _fsync_directory(self._directory)
            temporary = os.path.join(self._directory, f"{_MANIFEST}.tmp-{generation}")
            _write_file(temporary, lambda f: f.write(json.dumps(manifest, indent=1).encode()))
            _reached("manifest written")
            os.replace(temporary, os.path.join(self._directory, _MANIFEST))
            _reached("manifest renamed")
            # Committed: the object follows the disk from here on, also if what is left fails.
            old_files, files = self._files, _manifest_files(manifest)
            self._segments = segments
            self._files = files
            self._generation = generation
            self._index_file = index_file
            self._ids_file = ids_file
            self._index_dirty = self._ids_dirty = False
            _fsync_directory(self._directory)
            _reached("directory synced")
            # Only the old generation's leftovers go.
            for name in sorted(old_files - files):
                try:
                    os.remove(os.path.join(self._directory, name))
                except FileNotFoundError:
                    pass
                _reached(f"removed {name}")

    # ----------------------------------------------------------------------------------------
    # Searching

    @overload
    def search(self, queries: list[Any] | tuple[Any, ...], k: int = 10, *,
               subset: Iterable[Id] | None = None, **options: Any) -> list[Hits]: ...
    @overload
    def search(self, queries: Any, k: int = 10, *, subset: Iterable[Id] | None = None,
               **options: Any) -> Any: ...

    def search(self, queries: Any, k: int = 10, *, subset: Iterable[Id] | None = None,
               **options: Any) -> Any:
        """Searches the collection.

        `queries`: one ``[n_tokens, dim]`` query (an array of any float dtype or a torch
        tensor), or a list of them (or one ``[n, n_tokens, dim]`` array). Returns a
        :class:`Hits` (ids, scores) for one query, a list of them for several: the best
        documents first, at most `k`, never padding. `subset`: ids of the documents the search
        may return (an unknown id raises ValueError). `options`: those of
        ``Orvanel.batch_search`` (``k_centroids``, ``k_docs_to_score``, ...);
        ``k_docs_to_score`` (and ``k_docs_fully_scored`` when given) is raised to at least `k`,
        so `k` results come back whenever that many documents are in the collection (and match
        `subset`). While there is no index
        yet, documents are scored exactly and the options have no effect."""
        unknown = sorted(set(options) - _SEARCH_OPTIONS)
        if unknown:
            raise TypeError(f"unknown search options: {_names(unknown)}")
        k = operator.index(k)
        if k < 1:
            raise ValueError(f"k must be at least 1, got {k}")
        matrices, one = _as_queries(queries)
        view = self._view
        if view.dim is not None:
            for i, matrix in enumerate(matrices):
                if matrix.shape[1] != view.dim:
                    raise ValueError(f"query {i} has dim {matrix.shape[1]}; this collection's "
                                     f"documents have dim {view.dim}")
        positions = None
        if subset is not None:
            positions = self._subset_positions(view, _as_id_list(subset, "subset"))
        if view.index is None:
            hits = [self._exact_search(view, m, k, positions) for m in matrices]
        else:
            options["k_docs_to_score"] = max(
                operator.index(options.get("k_docs_to_score", _DEFAULT_K_DOCS_TO_SCORE)), k)
            if options.get("k_docs_fully_scored") is not None:
                options["k_docs_fully_scored"] = max(
                    operator.index(options["k_docs_fully_scored"]), k)
            if positions is not None:
                options["subset"] = positions
            if one:
                options.pop("num_threads", None)
                scores, doc_ids = view.index.search(matrices[0], k, **options)
                hits = [self._hits(view, scores, doc_ids)]
            else:
                if not matrices:
                    return []
                scores2, doc_ids2 = view.index.search_many(matrices, k, **options)
                hits = [self._hits(view, s, d) for s, d in zip(scores2, doc_ids2)]
        return hits[0] if one else hits

    # ----------------------------------------------------------------------------------------
    # Internals

    def _make_view(self) -> _View:
        exact = None
        if self._index is None:
            vectors, _, doclens, positions = _gather(self._segments, self._live, self._dim or 0)
            starts = np.zeros(len(doclens), dtype=np.int64)
            np.cumsum(doclens[:-1], out=starts[1:])
            exact = (vectors.astype(np.float32), starts, positions)
        return _View(self._index, self._id_array, self._live, self._id_to_pos, self._dim, exact)

    def _locate(self, position: int) -> tuple[_Segment, int]:
        for segment in self._segments:
            if position < len(segment.doclens):
                return segment, position
            position -= len(segment.doclens)
        raise IndexError(position)

    def _positions(self, ids: Sequence[Id]) -> list[int]:
        unknown = [i for i in ids if i not in self._id_to_pos]
        if unknown:
            raise ValueError("ids not in the collection: " + _names(unknown))
        return [self._id_to_pos[i] for i in ids]

    def _subset_positions(self, view: _View, ids: Sequence[Id]) -> np.ndarray:
        unknown = [i for i in ids if i not in view.id_to_pos]
        if unknown:
            raise ValueError("subset names ids not in the collection: " + _names(unknown))
        positions = np.fromiter((view.id_to_pos[i] for i in ids), dtype=np.int64,
                                count=len(ids))
        if view.index is not None:
            # Documents added by another thread after this search took its view.
            positions = positions[positions < view.index.len]
        return positions

    def _token_ids(self, token_ids: Any, doclens: np.ndarray, ids: Sequence[Id]) -> np.ndarray:
        total = int(doclens.sum())
        if token_ids is None:
            return np.zeros(total, dtype=np.uint32)
        if isinstance(token_ids, np.ndarray) and token_ids.ndim == 2:
            token_ids = list(token_ids)
        parts = []
        for i, part in enumerate(token_ids):
            if type(part).__module__.startswith("torch"):
                part = part.detach().cpu().numpy()
            part = np.asarray(part)
            if part.ndim != 1 or not (np.issubdtype(part.dtype, np.integer) or part.size == 0):
                raise TypeError(f"token_ids[{i}] must be a 1-D integer array, got dtype "
                                f"{part.dtype} and shape {part.shape}")
            parts.append(part)
        if len(parts) != len(doclens):
            raise ValueError(f"{len(doclens)} documents but {len(parts)} token id arrays")
        for i, (part, n) in enumerate(zip(parts, doclens)):
            if len(part) != n:
                raise ValueError(f"document {ids[i]!r} has {n} token vectors but {len(part)} "
                                 "token ids")
            if part.size and (part.min() < 0 or int(part.max()) > 0xFFFFFFFF):
                raise ValueError(f"document {ids[i]!r} has token ids outside 0..4294967295")
        return np.concatenate(parts).astype(np.uint32)

    def _rebuild_from(self, segments: list[_Segment], live: np.ndarray,
                      id_array: np.ndarray) -> None:
        """Makes the live documents of `segments` the collection, renumbered, with an index
        built on them when they have enough tokens (else none: they are scored exactly)."""
        vectors, tokens, doclens, positions = _gather(segments, live, self._dim or 0)
        index = None
        if len(vectors) >= MIN_BUILD_TOKENS:
            index = Orvanel.build_from_arrays(vectors, tokens, doclens, quiet=True,
                                              **self._options).for_any_thread()
        ids = id_array[positions]
        self._segments = [_Segment(vectors, tokens, doclens)]
        self._live = np.ones(len(ids), dtype=bool)
        self._id_array = ids
        self._id_to_pos = {i: p for p, i in enumerate(ids.tolist())}
        self._ids_dirty = True
        self._built_docs = len(ids) if index is not None else 0
        self._changes = 0 if index is not None else len(ids)
        self._index = index
        self._index_dirty = True

    @staticmethod
    def _hits(view: _View, scores: np.ndarray, doc_ids: np.ndarray) -> Hits:
        found = doc_ids != MISSING_ID
        return Hits(view.id_array[doc_ids[found]], scores[found])

    @staticmethod
    def _exact_search(view: _View, query: np.ndarray, k: int,
                      subset: np.ndarray | None) -> Hits:
        assert view.exact is not None
        vectors, starts, positions = view.exact
        if len(positions) == 0:
            return Hits(view.id_array[:0], np.zeros(0, np.float32))
        # Late interaction: for each document the best product per query token, summed.
        products = query @ vectors.T
        scores = np.maximum.reduceat(products, starts, axis=1).sum(axis=0, dtype=np.float32)
        if subset is not None:
            keep = np.isin(positions, subset)
            scores, positions = scores[keep], positions[keep]
        order = np.lexsort((positions, -scores))[:k]
        return Hits(view.id_array[positions[order]], scores[order].astype(np.float32))

    def __repr__(self) -> str:
        index = self._view.index
        state = (f"indexed, {index.n_tokens} tokens" if index is not None
                 else "scored exactly until 256 tokens")
        return f"Collection({self._directory!r}, {len(self)} documents, {state})"


def _id_array(kind: str | None, ids: Sequence[Id | None]) -> np.ndarray:
    """Position -> id: int64 for int ids, object for str ids (a removed position's entry is
    never read)."""
    if kind == "int":
        return np.array([-1 if i is None else i for i in ids], dtype=np.int64)
    array = np.empty(len(ids), dtype=object)
    array[:] = list(ids)
    return array


def _gather(segments: list[_Segment], live: np.ndarray,
            dim: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The live documents of `segments` back to back: (vectors, token ids, doclens,
    positions)."""
    vectors, tokens, doclens = [np.zeros((0, dim), np.float16)], [np.zeros(0, np.uint32)], []
    base = 0
    for segment in segments:
        n = len(segment.doclens)
        alive = live[base:base + n]
        base += n
        if alive.all():
            vectors.append(np.asarray(segment.vectors))
            tokens.append(np.asarray(segment.token_ids))
        elif alive.any():
            rows = np.repeat(alive, segment.doclens)
            vectors.append(segment.vectors[rows])
            tokens.append(segment.token_ids[rows])
        doclens.append(np.asarray(segment.doclens)[alive])
    return (np.concatenate(vectors), np.concatenate(tokens),
            np.concatenate(doclens) if doclens else np.zeros(0, np.int32),
            np.flatnonzero(live))


def _manifest_files(manifest: Mapping[str, Any]) -> set[str]:
    files = {f"{s}.{part}.npy" for s in manifest["segments"] for part in _SEGMENT_PARTS}
    files.update(name for name in (manifest["index"], manifest["ids"]) if name is not None)
    return files


def _remove_strays(directory: str, keep: set[str]) -> None:
    for name in os.listdir(directory):
        if name not in keep and _OWN_FILE.fullmatch(name):
            try:
                os.remove(os.path.join(directory, name))
            except FileNotFoundError:
                pass


def _load_segment(directory: str, name: str, mmap: bool) -> _Segment:
    arrays = [np.load(os.path.join(directory, f"{name}.{part}.npy"),
                      mmap_mode="r" if mmap else None, allow_pickle=False)
              for part in _SEGMENT_PARTS]
    return _Segment(arrays[0], arrays[1], arrays[2], name=name)


def _check_loaded(directory: str, manifest: Mapping[str, Any], index: Orvanel | None,
                  segments: list[_Segment], ids: Any) -> None:
    def damaged(reason: str) -> ValueError:
        return ValueError(f"the collection in {directory!r} is damaged: {reason}")

    n_docs = sum(len(s.doclens) for s in segments)
    if not isinstance(ids, list) or len(ids) != n_docs:
        raise damaged(f"its id table does not list the {n_docs} stored documents")
    for s in segments:
        if (s.vectors.dtype != np.float16 or s.token_ids.dtype != np.uint32
                or s.doclens.dtype != np.int32 or s.vectors.ndim != 2
                or len(s.token_ids) != len(s.vectors) or int(s.doclens.sum()) != len(s.vectors)):
            raise damaged(f"segment {s.name} is inconsistent")
        if manifest["dim"] is not None and s.vectors.shape[1] != manifest["dim"]:
            raise damaged(f"segment {s.name} has dim {s.vectors.shape[1]}")
    kind = manifest["id_kind"]
    expected = str if kind == "str" else int
    if any(i is not None and (type(i) is not expected) for i in ids):
        raise damaged(f"its id table holds ids that are not {kind}")
    if index is not None and index.len != n_docs:
        raise damaged(f"its index holds {index.len} documents, its id table {n_docs}")
