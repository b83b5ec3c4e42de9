# Types of the compiled core. Array parameters name the one dtype and number of dimensions each
# accepts (no casting is done); results are new arrays of the dtype and shape given here.
from collections.abc import Callable, Sequence
from typing import SupportsFloat, SupportsIndex, TypedDict, final

import numpy as np

_Vector = tuple[int]
_Matrix = tuple[int, int]

_U16Matrix = np.ndarray[_Matrix, np.dtype[np.uint16]]
_F32Matrix = np.ndarray[_Matrix, np.dtype[np.float32]]
_F16Matrix = np.ndarray[_Matrix, np.dtype[np.float16]]
_U32Vector = np.ndarray[_Vector, np.dtype[np.uint32]]
_I32Vector = np.ndarray[_Vector, np.dtype[np.int32]]
_U64Vector = np.ndarray[_Vector, np.dtype[np.uint64]]
_F32Vector = np.ndarray[_Vector, np.dtype[np.float32]]

# Counts, sizes, seeds and ids: anything with __index__ (int, NumPy integers); never negative.
_Count = SupportsIndex
# Document ids: a 1-D array of any integer dtype, or a sequence of ints.
_DocIds = np.ndarray[_Vector, np.dtype[np.integer]] | Sequence[int]
# The documents a search may return: their ids, or a boolean mask with one entry per document.
_Subset = _DocIds | np.ndarray[_Vector, np.dtype[np.bool_]] | Sequence[bool]
# A Python bool or a NumPy boolean scalar.
_Flag = bool | np.bool_
# Anything float() takes, but strings.
_Real = SupportsFloat | SupportsIndex

__version__: str

class InternalError(BaseException):
    """A broken internal invariant, or a call to an index from a thread it does not belong to."""

class _AutoBuildParams(TypedDict):
    total_centroids: int
    tac_micro_threshold: int
    tac_small_threshold: int
    sat_cap: int
    formula: int

class Orvanel:
    # No constructor: instances come from the class methods below.
    @classmethod
    def build(
        cls,
        vectors_path: str,
        token_ids_path: str,
        doclens_path: str,
        *,
        total_centroids: _Count | None = None,
        tac_n_iter: _Count | None = None,
        tac_micro_threshold: _Count | None = None,
        tac_small_threshold: _Count | None = None,
        pq_sample_size: _Count | None = None,
        pq_n_iter: _Count | None = None,
        normalize: _Flag | None = None,
        pq_seed: _Count | None = None,
        hnsw_m: _Count | None = None,
        ef_construction: _Count | None = None,
        pq_subspaces: _Count = 32,
        center_dataset: _Flag = True,
        quiet: _Flag = False,
    ) -> Orvanel: ...
    @classmethod
    def build_from_arrays(
        cls,
        vectors: _F16Matrix | _U16Matrix,
        token_ids: _U32Vector,
        doclens: _I32Vector,
        *,
        total_centroids: _Count | None = None,
        tac_n_iter: _Count | None = None,
        tac_micro_threshold: _Count | None = None,
        tac_small_threshold: _Count | None = None,
        pq_sample_size: _Count | None = None,
        pq_n_iter: _Count | None = None,
        normalize: _Flag | None = None,
        pq_seed: _Count | None = None,
        hnsw_m: _Count | None = None,
        ef_construction: _Count | None = None,
        pq_subspaces: _Count = 32,
        center_dataset: _Flag = True,
        quiet: _Flag = False,
    ) -> Orvanel: ...
    @classmethod
    def build_from_tac(
        cls,
        vectors_path: str,
        token_ids_path: str,
        doclens_path: str,
        centroids_path: str,
        assignments_path: str,
        *,
        pq_sample_size: _Count | None = None,
        pq_n_iter: _Count | None = None,
        normalize: _Flag | None = None,
        pq_seed: _Count | None = None,
        hnsw_m: _Count | None = None,
        ef_construction: _Count | None = None,
        pq_subspaces: _Count = 32,
        quiet: _Flag = False,
    ) -> Orvanel: ...
    @classmethod
    def load(
        cls, path: str, *, mmap: bool = False, any_thread: bool = False, verify: bool | None = None
    ) -> Orvanel:
        """any_thread=True: usable from every thread, as for_any_thread() makes it. verify: check
        the file's checksum (None: on a plain load, not with mmap=True)."""
    def for_any_thread(self) -> Orvanel:
        """A new index on the same data (nothing copied) that every thread may use; what it
        derives is too. An index without it belongs to the thread that created it."""
    def __reduce__(self) -> tuple[Callable[[bytes, bool], Orvanel], tuple[bytes, bool]]: ...
    def save(self, path: str) -> None: ...
    def search(
        self,
        query: _F32Matrix,
        k: _Count = 10,
        *,
        k_centroids: _Count = 20,
        k_docs_to_score: _Count = 500,
        ef_search: _Count | None = None,
        alpha: _Real | None = ...,
        beta: _Count | None = None,
        lambda_: _Real | None = None,
        subset: _Subset | None = None,
        k_docs_fully_scored: _Count | None = None,
        k_docs_partly_scored: _Count | None = None,
    ) -> tuple[_F32Vector, _U32Vector]:
        """Returns (scores, doc_ids), each of length k. At most k_docs_to_score of them are
        real results (the rest padding) when k exceeds k_docs_to_score."""
    def batch_search(
        self,
        tokens: _F32Matrix,
        n_queries: _Count,
        k: _Count = 10,
        *,
        offsets: _U64Vector | None = None,
        num_threads: _Count = 0,
        k_centroids: _Count = 20,
        k_docs_to_score: _Count = 500,
        ef_search: _Count | None = None,
        alpha: _Real | None = ...,
        beta: _Count | None = None,
        lambda_: _Real | None = None,
        subset: _Subset | None = None,
        k_docs_fully_scored: _Count | None = None,
        k_docs_partly_scored: _Count | None = None,
    ) -> tuple[np.ndarray[_Matrix, np.dtype[np.float32]], np.ndarray[_Matrix, np.dtype[np.uint32]]]:
        """Returns (scores, doc_ids), each of shape (n_queries, k). At most k_docs_to_score
        results per query are real (the rest padding) when k exceeds k_docs_to_score."""
    def search_many(
        self,
        queries: Sequence[_F32Matrix],
        k: _Count = 10,
        *,
        num_threads: _Count = 0,
        k_centroids: _Count = 20,
        k_docs_to_score: _Count = 500,
        ef_search: _Count | None = None,
        alpha: _Real | None = ...,
        beta: _Count | None = None,
        lambda_: _Real | None = None,
        subset: _Subset | None = None,
        k_docs_fully_scored: _Count | None = None,
        k_docs_partly_scored: _Count | None = None,
    ) -> tuple[np.ndarray[_Matrix, np.dtype[np.float32]], np.ndarray[_Matrix, np.dtype[np.uint32]]]:
        """Returns (scores, doc_ids), each of shape (len(queries), k); k_docs_to_score is
        raised to at least k."""
    def with_documents(
        self,
        vectors: _F16Matrix | _U16Matrix,
        token_ids: _U32Vector,
        doclens: _I32Vector,
        *,
        quiet: _Flag = False,
    ) -> Orvanel: ...
    def without_documents(self, doc_ids: _DocIds) -> Orvanel: ...
    @property
    def len(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def n_tokens(self) -> int: ...
    @property
    def n_centroids(self) -> int: ...
    def print_space_usage(self) -> None: ...
    def get_document_embeddings(self, doc_id: _Count) -> _F32Matrix: ...

@final
class Tac:
    def __init__(
        self,
        n_centroids: _Count | None = None,
        *,
        n_iter: _Count | None = None,
        verbose: _Flag = False,
        max_sample_size: _Count | None = None,
        micro_threshold: _Count | None = None,
        small_threshold: _Count | None = None,
    ) -> None: ...
    def train(self, vectors_path: str, token_ids_path: str, *, quiet: _Flag = False) -> None: ...
    @property
    def centroids(self) -> _F32Matrix: ...
    @property
    def centroids_f16(self) -> _F16Matrix: ...
    @property
    def assignments(self) -> _U32Vector: ...
    @property
    def n_centroids(self) -> int: ...
    @property
    def dim(self) -> int: ...

def auto_build_params(
    token_ids: _U32Vector,
    *,
    total_centroids: _Count | None = None,
    tac_micro_threshold: _Count | None = None,
    tac_small_threshold: _Count | None = None,
) -> _AutoBuildParams: ...

def _index_from_bytes(data: bytes, any_thread: bool) -> Orvanel: ...
