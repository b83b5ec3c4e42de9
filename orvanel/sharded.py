"""An index split into shards, each a file served by a Ray actor.

A corpus too large for one process (or one machine) is split into shards of whole documents.
Every shard is an ordinary orvanel index file; :class:`ShardedIndex` builds them with Ray tasks
and serves them with one Ray actor per file. A query goes to every shard, each returns its own
top k, and the k best of those are the result: the merge is exact, so a sharded search returns
what one index holding the shards' scores would.

Document ids are global: the documents of shard 0 come first, then those of shard 1, and so on,
in the order the shards were given; a document's id is its shard's base (the number of documents
before that shard) plus its id within the shard.

Needs Ray (``pip install orvanel[ray]``) and a running Ray cluster: ``ray.init()`` for one
machine, ``ray.init(address=...)`` to join a cluster. The shard files must be readable at the
same path on every node that may run a shard (shared storage).
"""

import os
import stat
import struct
import threading

import numpy as np
import ray

from . import Orvanel

__all__ = ["ShardedIndex", "ShardUnavailableError"]

# The id of an empty result slot, as Orvanel pads results.
MISSING_ID = 4294967295

# How long a shard may take to start and load its file unless `open` is told otherwise. Generous:
# a plain load of a large shard from shared storage takes minutes, but a shard Ray cannot place
# (a resource no node has) would otherwise be waited for for ever.
DEFAULT_START_TIMEOUT = 600.0

# The trailer that save appends to an index file, little-endian: magic, format version, CRC32C of
# the content, content length. Files written before it have none.
_TRAILER = struct.Struct("<8sIIQ")
_TRAILER_MAGIC = b"ORVNLSUM"

# Loads of a shard file that a rename replaced while it was being loaded, before the shard gives
# up until its next call.
_LOAD_ATTEMPTS = 3


class ShardUnavailableError(RuntimeError):
    """A query could not reach one of the shards: its actor died, is restarting or did not
    answer in time. The message names the shard and its file.

    Also raised when a shard's file is missing, damaged, or not the file the index was built or
    opened with (other counts, dimension or checksum); the message then says which."""


class _ShardFault(Exception):
    """Raised by a shard actor that holds no index it may serve; the message says why."""


def _stamp(status):
    """What tells a file apart from one renamed over it, or rewritten."""
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


def _file_stamp(path):
    try:
        return _stamp(os.stat(path))
    except OSError:
        return None


def _trailer_checksum(fd, size):
    """The CRC32C recorded in the trailer of the open file `fd` of `size` bytes, or None when it
    has no trailer (written before save wrote one)."""
    if size < _TRAILER.size:
        return None
    tail = os.pread(fd, _TRAILER.size, size - _TRAILER.size)
    if len(tail) != _TRAILER.size:
        return None
    magic, _version, checksum, content_length = _TRAILER.unpack(tail)
    if magic != _TRAILER_MAGIC or content_length != size - _TRAILER.size:
        return None
    return checksum


def _identity(index, checksum, since):
    """What a shard's file is recorded as: its index's counts and dimension, the checksum of its
    trailer (None without one), and whether it was recorded when "built" or when "opened"."""
    return {"len": index.len, "n_tokens": index.n_tokens, "dim": index.dim,
            "n_centroids": index.n_centroids, "checksum": checksum, "since": since}


def _changes(expected, found):
    """How the identity `found` differs from the `expected` one, in words; "" if it does not.
    A file recorded without a checksum is compared by counts and dimension only."""
    words = []
    for key, noun in (("len", "documents"), ("n_tokens", "tokens"), ("dim", None),
                      ("n_centroids", "centroids")):
        if found[key] != expected[key]:
            words.append(f"dim {found[key]} where it was {expected[key]}" if noun is None
                         else f"{found[key]} {noun} where there were {expected[key]}")
    if expected["checksum"] is not None and found["checksum"] != expected["checksum"]:
        now = ("no checksum" if found["checksum"] is None
               else f"checksum {found['checksum']:#010x}")
        words.append(f"{now} where it was {expected['checksum']:#010x}")
    return ", ".join(words)


def _build_shard(shard, path, build_options):
    """A Ray task: builds one shard's index, saves it at `path` and returns its identity."""
    if all(isinstance(part, (str, os.PathLike)) for part in shard):
        index = Orvanel.build(*(os.fspath(part) for part in shard), **build_options)
    else:
        index = Orvanel.build_from_arrays(*shard, **build_options)
    index.save(path)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        checksum = _trailer_checksum(fd, os.fstat(fd).st_size)
    finally:
        os.close(fd)
    return _identity(index, checksum, "built")


class _ShardServer:
    """A Ray actor serving one shard file. Orvanel objects belong to the thread that creates
    them (one dropped on another thread is leaked), and Ray may run an actor's calls on any of
    its threads, so the index is loaded, used and dropped on one thread of the actor's own.

    Every call carries the identity the ShardedIndex recorded for the file (None until it has
    one), and the actor refuses to serve a file that does not match it. A failed load never ends
    the actor: every call reports why it failed, and the next call after the file changed loads
    it again, so a shard whose file is put back answers again."""

    def __init__(self, path, mmap):
        from concurrent.futures import ThreadPoolExecutor

        self._path = path
        self._mmap = mmap
        self._thread = ThreadPoolExecutor(max_workers=1, thread_name_prefix="orvanel-shard")
        self._index = None
        self._identity = None  # of the loaded file, since "opened"
        self._loaded_stamp = None
        self._fault = None  # why there is no index to serve
        # The file's stamp when it was refused: it is loaded again only once that changes.
        # None: try again on every call (a load that fails fast, or a file that was replaced
        # while being loaded).
        self._fault_stamp = None
        self._run(self._load)

    def _run(self, call, *args, **kwargs):
        return self._thread.submit(call, *args, **kwargs).result()

    def _refuse(self, fault, stamp):
        self._index = self._identity = None
        self._fault, self._fault_stamp = fault, stamp

    def _load(self):
        self._refuse(None, None)  # the index held so far goes here, on its own thread
        for _ in range(_LOAD_ATTEMPTS):
            try:
                fd = os.open(self._path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
            except FileNotFoundError:
                return self._refuse("cannot be loaded: the file is missing", None)
            except OSError as error:
                return self._refuse(f"cannot be loaded: the file cannot be read ({error})", None)
            try:
                status = os.fstat(fd)
                stamp = _stamp(status)
                if not stat.S_ISREG(status.st_mode):
                    return self._refuse("cannot be loaded: it is not a regular file", stamp)
                checksum = _trailer_checksum(fd, status.st_size)
            except OSError as error:
                return self._refuse(f"cannot be loaded: the file cannot be read ({error})", None)
            finally:
                os.close(fd)
            try:
                index = Orvanel.load(self._path, mmap=self._mmap)
            except (OSError, ValueError) as error:
                return self._refuse(f"cannot be loaded: the file is damaged ({error})", stamp)
            except Exception as error:
                # Not the file's fault (memory, say): the next call tries again.
                return self._refuse(f"cannot be loaded ({type(error).__name__}: {error})", None)
            # The load opened the path again: the counts and the checksum belong together only
            # if it is still the file whose trailer was read.
            if _file_stamp(self._path) == stamp:
                self._index, self._loaded_stamp = index, stamp
                self._identity = _identity(index, checksum, "opened")
                return None
            del index
        return self._refuse("cannot be loaded: the file kept being replaced while it was loaded",
                            None)

    def _serve(self, expected):
        """The index to answer with; raises _ShardFault saying why there is none. Runs on the
        actor's thread."""
        if self._index is None and (self._fault_stamp is None
                                    or _file_stamp(self._path) != self._fault_stamp):
            self._load()
        if self._index is not None and expected is not None:
            changes = _changes(expected, self._identity)
            if changes:
                self._refuse(f"changed on disk since it was {expected['since']}: {changes}",
                             self._loaded_stamp)
        if self._index is None:
            raise _ShardFault(self._fault)
        return self._index

    def describe(self, expected=None):
        """The identity of the file served, and the actor's process id."""
        def facts():
            self._serve(expected)
            return {**self._identity, "pid": os.getpid()}

        return self._run(facts)

    def search(self, expected, query, k, options):
        return self._run(lambda: self._serve(expected).search(query, k, **options))

    def batch_search(self, expected, tokens, n_queries, k, options):
        return self._run(
            lambda: self._serve(expected).batch_search(tokens, n_queries, k, **options))


def _merge(results, bases, k):
    """The k best of the shards' results, ids made global. `results` holds one (scores, ids) pair
    per shard, each of shape [..., k]; the order is Orvanel's: higher score first, equal scores
    by the smaller id, NaN after every number, empty slots last."""
    scores = np.concatenate([s for s, _ in results], axis=-1)
    local = np.concatenate([i for _, i in results], axis=-1)
    offsets = np.concatenate([np.full(i.shape[-1:], base, dtype=np.uint64)
                              for (_, i), base in zip(results, bases)])
    empty = local == MISSING_ID
    ids = np.where(empty, np.uint64(MISSING_ID), local.astype(np.uint64) + offsets)
    nan = np.isnan(scores)
    # lexsort: the last key is the primary one.
    order = np.lexsort((ids, -np.where(nan, 0, scores), nan, empty), axis=-1)[..., :k]
    scores = np.take_along_axis(scores, order, axis=-1)
    ids = np.take_along_axis(ids, order, axis=-1).astype(results[0][1].dtype)
    return scores, ids


def _refusal(error):
    """What a shard's index raised in a Ray task that refused its call (a bad argument): the
    same exception as Orvanel raises, with its message; the Ray error when it carries none."""
    cause = getattr(error, "cause", None)
    return cause if isinstance(cause, Exception) else error


def _answer(ref, number, path, timeout, waiting="a query"):
    """A shard's answer to a call; a shard that cannot give it fails the call."""
    try:
        return ray.get(ref, timeout=timeout)
    except ray.exceptions.RayTaskError as error:
        cause = getattr(error, "cause", None)
        if isinstance(cause, _ShardFault):
            raise ShardUnavailableError(f"shard {number} ({path}) {cause}") from None
        raise _refusal(error) from None
    except ray.exceptions.GetTimeoutError as error:
        if waiting == "start":
            raise ShardUnavailableError(
                f"shard {number} ({path}) did not start within {timeout} s") from error
        raise ShardUnavailableError(
            f"shard {number} ({path}) cannot be reached: {type(error).__name__}") from error
    except (ray.exceptions.RayActorError, ray.exceptions.ObjectLostError) as error:
        raise ShardUnavailableError(
            f"shard {number} ({path}) cannot be reached: {type(error).__name__}") from error


def _shard_subsets(subset, bases, lens):
    """A `subset` of global document ids or a boolean mask over all documents, cut into one
    subset of local ids (or mask) per shard. What Orvanel accepts is accepted: a 1-dimensional
    array (or sequence) of ids of any integer dtype, a boolean mask, or an empty one of any
    dtype, which selects nothing."""
    total = sum(lens)
    array = np.asarray(subset)
    if array.ndim != 1:
        raise TypeError(f"argument 'subset': '{type(subset).__qualname__}' object cannot be "
                        "converted to a 1-dimensional array of document ids or a boolean mask")
    if array.dtype == np.bool_:
        if len(array) != total:
            raise ValueError(f"subset mask has shape {array.shape}, but the index has {total} "
                             "documents")
        return [array[base:base + n] for base, n in zip(bases, lens)]
    if array.size == 0:
        return [np.empty(0, dtype=np.int64) for _ in lens]
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"subset must be document ids or a boolean mask, not an array of dtype "
                        f"{array.dtype}")
    ids = array
    outside = (ids < 0) | (ids >= total) if ids.dtype.kind == "i" else ids >= total
    if outside.any():
        raise ValueError(f"subset id {ids[outside][0]} is out of range (index has {total} "
                         "documents)")
    ids = ids.astype(np.int64)
    return [ids[(ids >= base) & (ids < base + n)] - base for base, n in zip(bases, lens)]


class ShardedIndex:
    """Shard files served by Ray actors; searched like one :class:`orvanel.Orvanel`.

    Create it with :meth:`build` or :meth:`open`, never directly.
    """

    def __init__(self, paths, actors, identities, *, mmap, timeout, start_timeout,
                 actor_options):
        self._paths = list(paths)
        self._actors = list(actors)
        self._identities = identities
        self._mmap = mmap
        self._timeout = timeout
        self._start_timeout = start_timeout
        self._actor_options = actor_options
        self._closed = False
        # Held while a dead shard's actor is replaced, so that threads sharing the index
        # replace it once.
        self._lock = threading.Lock()
        lens = [identity["len"] for identity in identities]
        self._bases = [int(b) for b in np.concatenate([[0], np.cumsum(lens[:-1])])] if lens else []

    @classmethod
    def build(cls, shards, directory, *, mmap=False, task_options=None, timeout=None,
              start_timeout=DEFAULT_START_TIMEOUT, **build_options):
        """Builds one index per shard, each in a Ray task, saves them in `directory` as
        shard-00000.orvanel, shard-00001.orvanel, ... and returns them opened.

        shards: a sequence, one entry per shard: the three .npy paths of `Orvanel.build`
        (vectors, token_ids, doclens) or the three arrays of `Orvanel.build_from_arrays`.
        build_options: keyword arguments of those methods, the same for every shard.
        mmap: how the shards are opened (see `open`).
        task_options: passed to the build tasks' `.options()` (num_cpus, resources, ...).
        timeout: seconds to wait for all the builds before failing with ShardUnavailableError,
        and then the opened index's wait for each shard's answer to a query (see `open`); None
        waits as long as it takes. Ray keeps a task waiting while no worker can start (a worker
        that crashes at start-up, a resource no node has), so without a timeout such a build
        waits for ever.

        start_timeout: seconds to wait for each shard actor to start and load its file (see
        `open`). The files are recorded as the builds wrote them: a file replaced since is
        refused ("changed on disk since it was built").
        """
        shards = list(shards)
        if not shards:
            raise ValueError("shards must hold at least one shard")
        for number, shard in enumerate(shards):
            if len(shard) != 3:
                raise ValueError(f"shard {number} must be (vectors, token_ids, doclens), "
                                 f"got {len(shard)} items")
        os.makedirs(directory, exist_ok=True)
        paths = [os.path.join(os.fspath(directory), f"shard-{number:05d}.orvanel")
                 for number in range(len(shards))]
        task = ray.remote(_build_shard).options(**(task_options or {}))
        pending = [task.remote(tuple(shard), path, build_options)
                   for shard, path in zip(shards, paths)]
        try:
            built = ray.get(pending, timeout=timeout)
        except ray.exceptions.GetTimeoutError:
            unfinished = ray.wait(pending, num_returns=len(pending), timeout=0)[1]
            number = pending.index(unfinished[0]) if unfinished else 0
            for ref in unfinished:
                ray.cancel(ref, force=True)
            raise ShardUnavailableError(
                f"shard {number} ({paths[number]}) was not built within {timeout} s") from None
        except ray.exceptions.RayTaskError as error:
            raise _refusal(error) from None
        return cls._start(paths, mmap=mmap, timeout=timeout, start_timeout=start_timeout,
                          actor_options=None, built=built)

    @classmethod
    def open(cls, paths, *, mmap=False, timeout=None, actor_options=None,
             start_timeout=DEFAULT_START_TIMEOUT):
        """Starts one Ray actor per shard file, which loads it (mapped with mmap=True, see
        `Orvanel.load`), and returns the index once every shard is loaded.

        Shards are numbered and their documents follow each other in the order of `paths`.
        An actor that dies is started again by the next query that reaches its shard, and loads
        its file again; a query that cannot be answered meanwhile fails with
        ShardUnavailableError.
        timeout: seconds a query waits for each shard before failing with ShardUnavailableError;
        None waits as long as it takes.
        actor_options: passed to the actors' `.options()` (num_cpus, resources, scheduling
        strategy, ...) to place them on a real cluster.

        start_timeout: seconds to wait for each shard actor to start and load its file, at open
        and whenever a shard is started again, before failing with ShardUnavailableError
        ("did not start within"); None waits as long as it takes. Starting an actor takes about
        a second even on an idle machine, and a plain load of a large file much longer, so
        it is kept apart from the per-query timeout.

        Each file is recorded as its first load finds it (document count, token count,
        dimension, number of centroids, and the checksum of its trailer when it has one), and
        every later load of it is checked against that: a shard whose file was replaced by
        another index fails its queries with ShardUnavailableError ("changed on disk since it
        was opened: ..."), as does one whose file is missing or damaged. A file without a
        trailer (written before save wrote checksums) is compared by counts and dimension only.
        Files written by another program are taken as they are at open: what they held before
        cannot be known. Ray does not restart a dead actor (unless actor_options say so): the
        next query replaces it with a new one, which loads and checks the file, and asks it
        once more; a shard that dies again fails the query. A shard whose file was refused
        loads it again on the next query once the file has changed, so it answers again as
        soon as its file is put back.
        """
        return cls._start(paths, mmap=mmap, timeout=timeout, start_timeout=start_timeout,
                          actor_options=actor_options, built=None)

    @classmethod
    def _start(cls, paths, *, mmap, timeout, start_timeout, actor_options, built):
        """Opens the shard files; `built` holds the identity each build recorded, or None when
        the files are recorded as their first load finds them."""
        paths = [os.path.abspath(os.fspath(path)) for path in paths]
        if not paths:
            raise ValueError("paths must name at least one shard file")
        actors = [_new_actor(path, mmap, actor_options) for path in paths]
        try:
            expected = built or [None] * len(paths)
            pending = [actor.describe.remote(identity)
                       for actor, identity in zip(actors, expected)]
            infos = [_answer(ref, number, path, start_timeout, waiting="start")
                     for number, (ref, path) in enumerate(zip(pending, paths))]
            dims = {info["dim"] for info in infos}
            if len(dims) > 1:
                raise ValueError(f"the shards have different dimensions: {sorted(dims)}")
            if sum(info["len"] for info in infos) >= MISSING_ID:
                raise ValueError(f"the shards hold more than {MISSING_ID - 1} documents together")
        except BaseException:
            for actor in actors:
                ray.kill(actor, no_restart=True)
            raise
        identities = built or [{key: value for key, value in info.items() if key != "pid"}
                               for info in infos]
        return cls(paths, actors, identities, mmap=mmap, timeout=timeout,
                   start_timeout=start_timeout, actor_options=actor_options)

    def _ask(self, call):
        """Every shard's answer to `call(actor, number)`, in shard order. A shard whose actor
        died gets a new one, asked once more; a shard that cannot answer fails the call."""
        if self._closed:
            raise ValueError("the ShardedIndex is closed")
        actors = list(self._actors)
        pending = [call(actor, number) for number, actor in enumerate(actors)]
        answers = []
        for number, ref in enumerate(pending):
            try:
                answers.append(_answer(ref, number, self._paths[number], self._timeout))
            except ShardUnavailableError as error:
                if not isinstance(error.__cause__, ray.exceptions.RayActorError):
                    raise
                actor = self._restart(number, actors[number])
                answers.append(_answer(call(actor, number), number, self._paths[number],
                                       self._timeout))
        return answers

    def _restart(self, number, dead):
        """A new actor for shard `number` in place of `dead`, once it has loaded and checked its
        file."""
        with self._lock:
            if self._closed:
                raise ValueError("the ShardedIndex is closed")
            actor = self._actors[number]
            if actor is dead:  # not replaced yet by another thread
                # A restart Ray may still attempt (actor_options with max_restarts) is ended.
                ray.kill(dead, no_restart=True)
                actor = _new_actor(self._paths[number], self._mmap, self._actor_options)
                self._actors[number] = actor
        _answer(actor.describe.remote(self._identities[number]), number, self._paths[number],
                self._start_timeout, waiting="start")
        return actor

    def _options_per_shard(self, options):
        """The keyword arguments for each shard: a `subset` of global ids becomes each shard's
        own local ids."""
        if options.get("subset") is None:
            return [options] * len(self._paths)
        lens = [identity["len"] for identity in self._identities]
        return [{**options, "subset": subset}
                for subset in _shard_subsets(options["subset"], self._bases, lens)]

    def search(self, query, k=10, **options):
        """Searches every shard with `Orvanel.search` (same arguments; `subset` holds global
        ids) and returns the k best: (scores float32 [k], ids uint32 [k]), padded as Orvanel
        pads."""
        per_shard = self._options_per_shard(options)
        query_ref = ray.put(query)
        return _merge(self._ask(lambda actor, number: actor.search.remote(
            self._identities[number], query_ref, k, per_shard[number])), self._bases, k)

    def batch_search(self, tokens, n_queries, k=10, **options):
        """`Orvanel.batch_search` (same arguments; `subset` holds global ids) on every shard,
        merged per query: (scores float32 [n_queries, k], ids uint32 [n_queries, k])."""
        per_shard = self._options_per_shard(options)
        tokens_ref = ray.put(tokens)
        return _merge(self._ask(lambda actor, number: actor.batch_search.remote(
            self._identities[number], tokens_ref, n_queries, k, per_shard[number])),
            self._bases, k)

    def close(self):
        """Ends the shard actors."""
        with self._lock:
            self._closed = True
            for actor in self._actors:
                ray.kill(actor, no_restart=True)
            self._actors = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def paths(self):
        """The shard files, in shard order."""
        return list(self._paths)

    @property
    def bases(self):
        """The global id of each shard's first document."""
        return list(self._bases)

    @property
    def actors(self):
        """The shard actors (Ray actor handles), in shard order."""
        return list(self._actors)

    @property
    def len(self):
        """Number of indexed documents, over all shards."""
        return sum(identity["len"] for identity in self._identities)

    @property
    def dim(self):
        """Token vector dimensionality."""
        return self._identities[0]["dim"]

    @property
    def n_tokens(self):
        """Total number of tokens, over all shards."""
        return sum(identity["n_tokens"] for identity in self._identities)

    def __repr__(self):
        return f"<ShardedIndex: {len(self._paths)} shards, {self.len} docs, dim={self.dim}>"


def _new_actor(path, mmap, actor_options):
    """A shard actor for `path`. Ray does not restart it: a shard whose actor died is started
    again by the index on its next query, with the identity its file must have."""
    options = {"max_restarts": 0, "max_task_retries": 0, **(actor_options or {})}
    return ray.remote(_ShardServer).options(**options).remote(path, mmap)
