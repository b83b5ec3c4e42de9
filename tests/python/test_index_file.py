"""Saving, loading and inspecting an index: the file round trip, damaged files, failed saves,
the space report, reconstruction and the properties."""

import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from orvanel import Orvanel
from synthetic import FAST, make_corpus


def build(seed=4, n_docs=30, **options):
    vectors, token_ids, doclens = make_corpus(n_docs=n_docs, dim=32, n_types=4, seed=seed)
    return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens,
                                     **{**FAST, **options})


@pytest.fixture(scope="module")
def index():
    return build()


@pytest.fixture(scope="module")
def queries():
    vectors, _, _ = make_corpus(n_docs=30, dim=32, n_types=4, seed=4)
    return np.ascontiguousarray(vectors[:24].astype(np.float32))


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
TRAILER = struct.Struct("<8sIIQ")  # magic, version, CRC32C of the content, content length


def _crc32c_table():
    table = []
    for byte in range(256):
        r = byte
        for _ in range(8):
            r = (r >> 1) ^ 0x82F63B78 if r & 1 else r >> 1
        table.append(r)
    return table


_CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    """The standard CRC32C (iSCSI, LevelDB), bit by bit as its definition has it: the oracle of
    the checksum that save writes."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC32C_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def content_of(data):
    """The record of a saved file, after checking that its last 24 bytes are the trailer."""
    magic, version, crc, length = TRAILER.unpack(data[-TRAILER.size:])
    assert (magic, version, length) == (b"ORVNLSUM", 1, len(data) - TRAILER.size)
    assert crc == crc32c(data[:length])
    return data[:length]


def with_trailer(content):
    """`content` as save would write it: followed by its trailer."""
    return content + TRAILER.pack(b"ORVNLSUM", 1, crc32c(content), len(content))


def test_crc32c_oracle_matches_the_standard():
    assert crc32c(b"123456789") == 0xE3069283
    assert crc32c(bytes(32)) == 0x8A9136AA and crc32c(b"\xff" * 32) == 0x62A8AB43


def load_from_pipe(data, **options):
    """Orvanel.load of `data` streamed through a pipe, whose length the reader cannot know."""
    read_end, write_end = os.pipe()

    def feed():
        with os.fdopen(write_end, "wb") as out:
            try:
                out.write(data)
            except BrokenPipeError:
                pass  # the reader stopped early

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        return Orvanel.load(f"/dev/fd/{read_end}", **options)
    finally:
        os.close(read_end)
        writer.join()


def everything_runs(index, queries):
    """Every read-only operation on a loaded index, which must finish without any fault."""
    index.search(queries[:3], k=5, alpha=None, k_centroids=100)
    index.batch_search(queries, 4, 3, num_threads=1)
    for d in range(index.len):
        index.get_document_embeddings(d)
    index.print_space_usage()
    repr(index)


def test_round_trip_is_byte_identical(index, queries, tmp_path, capfd):
    first, second = tmp_path / "a.idx", tmp_path / "b.idx"
    index.save(str(first))
    loaded = Orvanel.load(str(first))
    loaded.save(path=str(second))
    assert first.read_bytes() == second.read_bytes()
    assert repr(loaded) == repr(index)
    assert (loaded.len, loaded.dim, loaded.n_tokens, loaded.n_centroids) == (
        index.len, index.dim, index.n_tokens, index.n_centroids)
    for q in (queries[:4], queries[4:12]):
        for a, b in zip(index.search(q, k=7), loaded.search(q, k=7)):
            np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(index.get_document_embeddings(5),
                                  loaded.get_document_embeddings(5))

    class Sub(Orvanel):
        pass

    assert type(Sub.load(str(first))) is Orvanel
    with pytest.raises(TypeError, match="^No constructor defined for Sub"):
        Sub()


@pytest.fixture(scope="module")
def large():
    """(index, its token vectors): over 8 MB of token codes."""
    vectors, token_ids, doclens = make_corpus(n_docs=2400, dim=32, n_types=4, seed=3,
                                              min_len=100, max_len=100)
    return Orvanel.build_from_arrays(vectors.view(np.uint16), token_ids, doclens, **FAST), vectors


def test_large_sequences_round_trip_and_fail_cleanly_when_cut(large, tmp_path, capfd):
    # The reader fills sequences over 8 MB with all threads.
    index, vectors = large
    path, again = tmp_path / "big.idx", tmp_path / "again.idx"
    index.save(str(path))
    loaded = Orvanel.load(str(path))
    loaded.save(str(again))
    data = path.read_bytes()
    assert len(data) > 8 << 20 and again.read_bytes() == data
    queries = vectors[:40].astype(np.float32)
    for a, b in zip(index.batch_search(queries, 4, 5), loaded.batch_search(queries, 4, 5)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(index.get_document_embeddings(2399),
                                  loaded.get_document_embeddings(2399))
    for options in ({}, {"mmap": True}):  # a pipe cannot be mapped: it is read in order
        np.testing.assert_array_equal(index.get_document_embeddings(2399),
                                      load_from_pipe(data, **options).get_document_embeddings(2399))
    cut = tmp_path / "cut.idx"
    for length in (len(data) // 2, len(data) - 4096, len(data) - 1):
        cut.write_bytes(data[:length])
        for mapped in (False, True):
            with pytest.raises(OSError, match="^Failed to load index: "):
                Orvanel.load(str(cut), mmap=mapped, verify=True)

    # Bad centroid ids in two documents checked by different threads: the first is reported
    # (in a file without a trailer, whose checks are all there is).
    record = 38  # centroid id, 32 code bytes, residual norm (normalize is the default)
    start = data.find(struct.pack("<Q", 2400 * 100 * record)) + 8  # the codes' length field
    assert start > 8
    damaged = bytearray(data)
    for doc, token in ((2100, 0), (1500, 3)):
        at = start + doc * 100 * record + 4 * token
        damaged[at:at + 4] = b"\xff" * 4
    cut.write_bytes(bytes(damaged[:-TRAILER.size]))
    for mapped in (False, True):
        with pytest.raises(OSError, match="^Failed to load index: document 1500 token 3 names "
                                          f"centroid 4294967295 of {index.n_centroids}$"):
            Orvanel.load(str(cut), mmap=mapped)
    # With the trailer, the checksum (computed by all threads over the large arrays) tells.
    cut.write_bytes(bytes(damaged))
    for mapped in (False, True):
        with pytest.raises(OSError, match="^Failed to load index: checksum mismatch: "):
            Orvanel.load(str(cut), mmap=mapped, verify=True)


def test_mapped_load_reads_the_file_in_place_and_survives_its_replacement(large, tmp_path):
    index, vectors = large
    path = tmp_path / "mapped.idx"
    index.save(str(path))
    saved = path.read_bytes()
    queries = np.ascontiguousarray(vectors[:40].astype(np.float32))
    # In a fresh process, so that memory freed by earlier tests cannot hide a copy.
    script = textwrap.dedent(f"""
        import json, numpy as np
        from orvanel import Orvanel

        def rss_anon():
            with open("/proc/self/status") as status:
                return next(int(l.split()[1]) for l in status if l.startswith("RssAnon:")) << 10

        before = rss_anon()
        index = Orvanel.load({str(path)!r}, mmap=True)
        queries = np.load({str(tmp_path / "q.npy")!r})
        scores, ids = index.batch_search(queries, 4, 5)
        index.get_document_embeddings(2399)
        print(json.dumps({{"anon": rss_anon() - before, "ids": ids.tolist()}}))
    """)
    np.save(tmp_path / "q.npy", queries)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    # The token codes (most of the file) are read in place, not copied.
    assert report["anon"] < 0.25 * path.stat().st_size
    expected = index.batch_search(queries, 4, 5)
    assert report["ids"] == expected[1].tolist()

    # Saving another index over the file replaces it; the open mapping keeps the old one.
    mapped = Orvanel.load(str(path), mmap=True)
    other = build()
    other.save(str(path))
    for a, b in zip(mapped.batch_search(queries, 4, 5), expected):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(mapped.get_document_embeddings(2399),
                                  index.get_document_embeddings(2399))
    assert Orvanel.load(str(path), mmap=True).len == other.len
    mapped.save(str(path))  # also from the old mapping
    assert path.read_bytes() == saved
    for a, b in zip(Orvanel.load(str(path), mmap=True).batch_search(queries, 4, 5), expected):
        np.testing.assert_array_equal(a, b)


def test_file_tail_records_the_mean(index, tmp_path, capfd):
    centred = tmp_path / "c.idx"
    index.save(str(centred))
    tail = content_of(centred.read_bytes())[-(1 + 8 + 4 * 32):]
    assert tail[0] == 1 and struct.unpack("<Q", tail[1:9])[0] == 32
    mean = np.frombuffer(tail[9:], np.float32)
    vectors, _, _ = make_corpus(n_docs=30, dim=32, n_types=4, seed=4)
    np.testing.assert_allclose(mean, vectors.astype(np.float64).mean(axis=0), atol=1e-3)

    plain = tmp_path / "p.idx"
    build(center_dataset=False).save(str(plain))
    assert content_of(plain.read_bytes())[-1:] == b"\x00"


def test_normalize_sets_the_token_record_size(tmp_path, capfd):
    with_norms, without = build(), build(normalize=False)
    assert with_norms.n_tokens == without.n_tokens
    for index in (with_norms, without):
        path = tmp_path / "x.idx"
        index.save(str(path))
        assert index.n_tokens == Orvanel.load(str(path)).n_tokens


def test_save_and_load_failures(index, tmp_path, capfd):
    with pytest.raises(OSError, match="^Failed to save index: No such file or directory"):
        index.save(str(tmp_path / "missing" / "x.idx"))
    with pytest.raises(OSError, match="^Failed to load index: No such file or directory"):
        Orvanel.load(str(tmp_path / "missing.idx"))
    with pytest.raises(OSError, match="^Failed to load index: No such file or directory"):
        Orvanel.load(str(tmp_path / "missing.idx"), mmap=True)
    empty = tmp_path / "empty.idx"
    empty.write_bytes(b"")
    for mapped in (False, True):
        with pytest.raises(OSError, match="^Failed to load index: failed to fill whole buffer$"):
            Orvanel.load(str(empty), mmap=mapped)
    with pytest.raises(OSError, match="^Failed to load index: Is a directory"):
        Orvanel.load(str(tmp_path), mmap=True)
    with pytest.raises(TypeError, match="^argument 'mmap': "):
        Orvanel.load(str(empty), mmap=1)
    with pytest.raises(TypeError, match="^argument 'verify': "):
        Orvanel.load(str(empty), verify=1)
    with pytest.raises(TypeError):
        Orvanel.load(str(empty), False, True)  # keyword only
    with pytest.raises(TypeError):
        Orvanel.load(str(empty), True)  # keyword only
    with pytest.raises(TypeError, match="^argument 'path': "):
        index.save(tmp_path / "x.idx")


def load_both_ways(path, verify=True):
    """(plain load, mapped load) of one file, both checking its checksum or neither, which must
    fail alike: the same message, or both load. A failure is returned as its message."""
    outcomes = []
    for mapped in (False, True):
        try:
            outcomes.append(Orvanel.load(str(path), mmap=mapped, verify=verify))
        except OSError as error:
            assert str(error).startswith("Failed to load index: ")
            outcomes.append(str(error))
    plain, mapped = outcomes
    assert isinstance(plain, str) == isinstance(mapped, str)
    if isinstance(plain, str):
        assert plain == mapped
    return plain, mapped


def test_damaged_files_fail_cleanly_or_load_usable(index, queries, tmp_path, capfd):
    path = tmp_path / "d.idx"
    index.save(str(path))
    original = path.read_bytes()

    content = content_of(original)

    # Every truncation fails, but the one that removes exactly the trailer: that is a file of the
    # format before trailers. Extra bytes after the record (or after its trailer) are ignored.
    for length in range(len(original) - 1, -1, -1):
        os.truncate(path, length)
        plain, mapped = load_both_ways(path)
        assert isinstance(plain, str) == (length != len(content)), length
    for extra in (original + b"trailing", content + b"trailing"):
        path.write_bytes(extra)
        everything_runs(Orvanel.load(str(path)), queries)
        everything_runs(Orvanel.load(str(path), mmap=True, verify=True), queries)

    rng = np.random.default_rng(0)
    loaded = 0
    for trial in range(3000):
        # Without the trailer, as files were written before it: damage that keeps every relation
        # the loader checks loads, and the index works.
        data = bytearray(content)
        if trial % 2:
            # A byte or two anywhere.
            for _ in range(rng.integers(1, 3)):
                data[rng.integers(len(data))] = rng.integers(256)
        else:
            # A length-sized field rewritten with a small or a huge value.
            at = int(rng.integers(len(data) - 8))
            value = int(rng.integers(0, 64)) if trial % 4 else int(rng.integers(0, 2**63))
            data[at:at + 8] = struct.pack("<Q", value)
        # A new file each time: a mapped index must not see its file rewritten in place.
        path = tmp_path / f"d{trial}.idx"
        path.write_bytes(bytes(data))
        plain, mapped = load_both_ways(path)
        if not isinstance(plain, str):
            loaded += 1
            everything_runs(plain, queries)
            everything_runs(mapped, queries)
            for a, b in zip(plain.search(queries[:4], k=5), mapped.search(queries[:4], k=5)):
                np.testing.assert_array_equal(a, b)
            capfd.readouterr()
        del plain, mapped
        path.unlink()

        # The same damage in a file with its trailer: refused by the checksum, unless it changed
        # nothing (a byte rewritten with its own value).
        damaged = bytes(data) + original[len(content):]
        path.write_bytes(damaged)
        plain, mapped = load_both_ways(path)
        if isinstance(plain, str):
            assert re.match("^Failed to load index: (checksum mismatch|damaged checksum trailer): ",
                            plain), plain
        else:
            assert damaged[:len(content)] == content
        del plain, mapped
    assert 0 < loaded < 3000


@pytest.mark.parametrize("stream, message", [
    # A count far beyond the bytes that arrive: memory grows only with the data.
    (struct.pack("<QQ", 1, 2**40) + bytes(1 << 20), "failed to fill whole buffer"),
    # A sequence over 8 MB is read in order, as a pipe cannot be read at offsets.
    (bytes(72) + struct.pack("<Q", 10 << 20) + bytes((10 << 20) + 100),
     "centroid graph: HNSW has no levels"),
], ids=["huge count", "long sequence"])
def test_streams_of_unknown_length_fail_cleanly(stream, message):
    with pytest.raises(OSError, match=f"^Failed to load index: {message}$"):
        load_from_pipe(stream)


def test_failed_save_keeps_the_existing_file(index, tmp_path):
    target = tmp_path / "keep.idx"
    index.save(str(target))
    before = target.read_bytes()
    # A file-size limit makes the write fail midway; the old index must survive intact.
    script = textwrap.dedent(f"""
        import resource, signal, numpy as np
        from orvanel import Orvanel
        index = Orvanel.load({str(target)!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            index.save({str(target)!r})
        except OSError as error:
            print(error)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.startswith("Failed to save index: File too large"), out.stderr
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.idx"]


def has_unnamed_files(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        return False
    return True


SAVER = textwrap.dedent("""
    import sys
    from orvanel import Orvanel
    Orvanel.load(sys.argv[1]).save(sys.argv[2])
""")


def start_stopped_saver(source, target, named):
    """A process that saves the index at `source` over `target` and stops itself (SIGSTOP) with
    its complete temporary named and locked, just before the rename: the moment a crash leaves
    the temporary behind, reached on purpose through the switches of the test build. Returns it
    stopped; skips when the module lacks those switches (the save then simply ends)."""
    env = dict(os.environ, ORVANEL_TEST_SAVE_STOP="before_rename")
    if named:
        env["ORVANEL_TEST_SAVE_NAMED"] = "1"
    child = subprocess.Popen([sys.executable, "-c", SAVER, str(source), str(target)], env=env)
    _, status = os.waitpid(child.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        child.returncode = os.waitstatus_to_exitcode(status)
        assert child.returncode == 0
        pytest.skip("the module was built without the tests (ORVANEL_BUILD_TESTS=OFF), which "
                    "alone read the switches")
    return child


def files_open_in(pid, directory):
    """What process `pid` holds open in `directory`, as /proc shows it."""
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if link.startswith(f"{directory}/"):
            links.append(link)
    return links


@pytest.mark.parametrize("named", [False, True], ids=["unnamed", "named"])
def test_killed_save_leaves_a_temporary_that_the_next_save_removes(named, tmp_path, monkeypatch,
                                                                   capfd):
    if not named and not has_unnamed_files(tmp_path):
        pytest.skip("this file system has no unnamed temporary files")
    if named:
        monkeypatch.setenv("ORVANEL_TEST_SAVE_NAMED", "1")  # this process's saves too
    target, source = tmp_path / "keep.idx", tmp_path / "source" / "new.idx"
    index = build(n_docs=300)
    index.save(str(target))
    before = target.read_bytes()
    source.parent.mkdir()
    build(seed=5).save(str(source))

    def temporaries():
        return sorted(p.name for p in tmp_path.iterdir() if p.name not in ("keep.idx", "source"))

    child = start_stopped_saver(source, target, named)
    try:
        # Stopped between the temporary's naming and the rename: the complete new file is there.
        (temporary,) = temporaries()
        assert re.fullmatch(r"\.keep\.idx\.tmp-[A-Za-z0-9]{6}", temporary)
        assert (tmp_path / temporary).read_bytes() == source.read_bytes()
        # The saver holds a named temporary by its name; an unnamed one, linked in, still shows
        # as the unnamed file it was created as.
        (held,) = files_open_in(child.pid, tmp_path)
        if named:
            assert held == str(tmp_path / temporary)
        else:
            assert held.startswith(f"{tmp_path}/#") and held.endswith(" (deleted)")
        # Another save meanwhile leaves the live saver's temporary alone, and a load never writes.
        index.save(str(target))
        Orvanel.load(str(target))
        assert temporaries() == [temporary]
    finally:
        child.kill()  # the crash, in the window
        child.wait()
    assert target.read_bytes() == before
    assert temporaries() == [temporary]
    Orvanel.load(str(target))
    assert temporaries() == [temporary]
    # Nobody holds it now: the next save removes it and leaves only the target.
    index.save(str(target))
    assert temporaries() == []
    assert target.read_bytes() == before


def test_save_removes_only_unlocked_temporaries_of_its_target(index, tmp_path):
    import fcntl

    target = tmp_path / "t.idx"
    names = [".t.idx.tmp-aB3dE9", ".t.idx.tmp-locked", ".t.idx.tmp-short", ".t.idx.tmp-toolong",
             ".u.idx.tmp-aB3dE9", "t.idx.tmp-aB3dE9"]
    for name in names:
        (tmp_path / name).write_bytes(b"left by a crash")
    # A temporary locked by a live saver (here this process, through a descriptor of its own: the
    # lock belongs to the open file, so it counts within one process too) must survive.
    held = open(tmp_path / ".t.idx.tmp-locked", "rb")
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        index.save(str(target))
        left = sorted(p.name for p in tmp_path.iterdir())
        assert left == sorted(set(names + ["t.idx"]) - {".t.idx.tmp-aB3dE9"})
        (tmp_path / ".t.idx.tmp-short").rename(tmp_path / ".t.idx.tmp-ZZZZZ9")
        index.save(str(target))
        assert (tmp_path / ".t.idx.tmp-locked").exists()
    finally:
        held.close()
    index.save(str(target))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [".t.idx.tmp-toolong", ".u.idx.tmp-aB3dE9", "t.idx.tmp-aB3dE9", "t.idx"])


def previous_queries():
    vectors, _, _ = make_corpus(n_docs=8, dim=32, n_types=4, seed=11)
    return np.ascontiguousarray(vectors[:40].astype(np.float32))


@pytest.mark.parametrize("kind", ["centred", "plain"])
def test_files_of_the_previous_format_load_and_answer_the_same(kind, tmp_path):
    # Written before the trailer existed (data/make_previous_format.py): centred with token norms,
    # and neither.
    path = os.path.join(DATA, f"previous_{kind}.idx")
    expected = np.load(os.path.join(DATA, "previous_answers.npz"))
    offsets = np.array([0, 5, 17, 30, 40], np.uint64)
    for options in ({}, {"verify": True}, {"verify": False}, {"mmap": True},
                    {"mmap": True, "verify": True}):
        index = Orvanel.load(path, **options)
        scores, ids = index.batch_search(previous_queries(), 4, 7, offsets=offsets, alpha=None)
        np.testing.assert_array_equal(scores, expected[f"{kind}_scores"])
        np.testing.assert_array_equal(ids, expected[f"{kind}_ids"])
        np.testing.assert_array_equal(index.get_document_embeddings(3), expected[f"{kind}_doc3"])
    # Saved again, the file is the same record followed by its trailer.
    again = tmp_path / "again.idx"
    Orvanel.load(path).save(str(again))
    with open(path, "rb") as previous:
        assert content_of(again.read_bytes()) == previous.read()


def record_fields(content):
    """{field: offset} of the tables an index file holds, walked by the documented layout."""
    at, fields = 0, {}

    def u64():
        nonlocal at
        at += 8
        return struct.unpack_from("<Q", content, at - 8)[0]

    def u8():
        nonlocal at
        at += 1
        return content[at - 1]

    def sequence(size, name=None):
        nonlocal at
        n = u64()
        if name is not None:
            fields[name] = at
        at += n * size
        return n

    for _ in range(u64()):
        sequence(4), sequence(8)
        if u8():
            sequence(8)
        u64(), u64()
    sequence(8)
    u64(), sequence(2, "centroid graph vectors"), u64()
    u64(), u64()
    sequence(4), sequence(8)
    codes_at = at + 8
    sequence(1)
    n_docs = sequence(8) - 1
    first_doc_end = struct.unpack_from("<Q", content, at - 8 * n_docs)[0]
    token_dim, _ = u64(), u64()
    u64(), sequence(4, "quantizer coarse centroids"), u64()
    n_codebooks = u64()
    for j in range(n_codebooks):
        u64(), sequence(4, f"PQ codebook {j}"), u64()
    if u8():  # normalize: document 0's norms close its group
        n_tokens = first_doc_end // (6 + n_codebooks)
        fields["document 0 token 0 norm"] = codes_at + n_tokens * (4 + n_codebooks)
    u64()
    if u8():
        sequence(4, "dataset mean")
    assert at == len(content) and token_dim == 32
    return fields


@pytest.mark.parametrize("kind", ["centred", "plain"])
def test_non_finite_tables_are_refused_with_their_name(kind, tmp_path):
    with open(os.path.join(DATA, f"previous_{kind}.idx"), "rb") as previous:
        content = previous.read()
    fields = record_fields(content)
    expected_fields = {"centroid graph vectors", "quantizer coarse centroids", "PQ codebook 0",
                       "PQ codebook 31"}
    if kind == "centred":
        expected_fields |= {"dataset mean", "document 0 token 0 norm"}
    assert expected_fields <= set(fields)
    messages = {
        "centroid graph vectors": "centroid graph vectors hold a non-finite value ({}) at row 0, "
                                  "column 0",
        "quantizer coarse centroids": "quantizer coarse centroids hold a non-finite value ({}) at "
                                      "row 0, column 0",
        "PQ codebook 0": "PQ codebook 0 hold a non-finite value ({}) at row 0, column 0",
        "PQ codebook 31": "PQ codebook 31 hold a non-finite value ({}) at row 0, column 0",
        "dataset mean": "dataset mean hold a non-finite value ({}) at row 0, column 0",
        "document 0 token 0 norm": "document 0 token 0 has a non-finite norm ({})",
    }
    for name in sorted(expected_fields):
        at = fields[name]
        for value, text in ((float("nan"), "nan"), (float("inf"), "inf"), (-float("inf"), "-inf")):
            damaged = bytearray(content)
            width = 2 if name in ("centroid graph vectors", "document 0 token 0 norm") else 4
            damaged[at:at + width] = np.array([value], np.float16 if width == 2 else np.float32
                                              ).tobytes()
            # With a sound checksum, as a writer with a fault would make it, and without one.
            for data in (with_trailer(bytes(damaged)), bytes(damaged)):
                path = tmp_path / f"{len(os.listdir(tmp_path))}.idx"
                path.write_bytes(data)
                message = "^Failed to load index: " + re.escape(messages[name].format(text)) + "$"
                for mapped in (False, True):
                    with pytest.raises(OSError, match=message):
                        Orvanel.load(str(path), mmap=mapped, verify=True)


def test_files_that_are_no_index_say_so(tmp_path):
    text = tmp_path / "passwd"
    text.write_text("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n")
    for path in (str(text), "/dev/urandom"):
        for mapped in (False, True):
            # A device supplies bytes for ever: the first field tells, before any allocation.
            with pytest.raises(OSError, match="^Failed to load index: the file is not an orvanel "
                                              "index: its first field, the number of centroid "
                                              r"graph levels, reads \d+ \(at most 64\)$"):
                Orvanel.load(path, mmap=mapped)


def test_a_pipe_checks_the_trailer_after_the_record(index, tmp_path):
    path = tmp_path / "p.idx"
    index.save(str(path))
    data = path.read_bytes()
    content = content_of(data)
    assert load_from_pipe(data).len == index.len
    assert load_from_pipe(content).len == index.len  # no trailer: as before
    assert load_from_pipe(data + b"more").len == index.len
    # A centroid's value changed: every relation holds, only the checksum tells.
    at = record_fields(content)["quantizer coarse centroids"]
    damaged = bytearray(data)
    damaged[at] ^= 1
    with pytest.raises(OSError, match="^Failed to load index: checksum mismatch: the trailer "
                                      f"records CRC32C 0x{crc32c(content):08x}, but the content "
                                      f"has CRC32C 0x{crc32c(damaged[:len(content)]):08x}; the "
                                      "file is damaged$"):
        load_from_pipe(bytes(damaged))
    assert load_from_pipe(bytes(damaged), verify=False).len == index.len
    with pytest.raises(OSError, match="^Failed to load index: damaged checksum trailer: it is cut "
                                      r"short \(10 of its 24 bytes\); the file is damaged$"):
        load_from_pipe(data[:len(content) + 10])


def test_long_names_and_dangling_links_save(index, tmp_path):
    # Names near the system's limit used to fail, the temporary name adding 12 bytes; saving
    # through a dangling link used to replace the link with a file.
    names = ["n" * 246 + ".idx", "m" * 251 + ".idx"]  # 250 and 255 bytes
    for name in names:
        index.save(str(tmp_path / name))  # created
        index.save(str(tmp_path / name))  # replaced
        assert Orvanel.load(str(tmp_path / name)).len == index.len
    (tmp_path / "sub").mkdir()
    link, chained = tmp_path / "link.idx", tmp_path / "chained.idx"
    link.symlink_to("sub/target.idx")
    chained.symlink_to(link.name)
    index.save(str(chained))
    assert os.readlink(link) == "sub/target.idx" and os.readlink(chained) == link.name
    assert Orvanel.load(str(tmp_path / "sub" / "target.idx")).len == index.len
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        names + ["chained.idx", "link.idx", "sub"])
    assert [p.name for p in (tmp_path / "sub").iterdir()] == ["target.idx"]


def test_save_keeps_links_and_permissions(index, tmp_path):
    # Saving through a symbolic link replaces the file it names and keeps the link.
    real, link = tmp_path / "real.idx", tmp_path / "link.idx"
    real.write_bytes(b"old")
    link.symlink_to(real.name)
    index.save(str(link))
    assert link.is_symlink() and real.read_bytes() != b"old"
    assert Orvanel.load(str(real)).len == index.len

    if os.geteuid() == 0:
        return  # root may write any file
    locked = tmp_path / "locked.idx"
    locked.write_bytes(b"keep")
    locked.chmod(0o444)
    with pytest.raises(OSError, match="^Failed to save index: Permission denied"):
        index.save(str(locked))
    assert locked.read_bytes() == b"keep"


def test_save_writes_into_a_pipe_without_replacing_it(index, tmp_path):
    expected = tmp_path / "plain.idx"
    index.save(str(expected))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    index.save(str(fifo))
    reader.join(timeout=60)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert received == [expected.read_bytes()]


def test_space_report(index, capfd):
    capfd.readouterr()
    assert index.print_space_usage() is None
    lines = capfd.readouterr().out.split("\n")
    assert lines[0] == "Index space usage:" and lines[-1] == ""
    row = re.compile(r"^  (\S+) +(\d+\.\d\d) GB  \(( *\d+\.\d)%\)$")
    labels, shares = [], []
    for line in lines[1:5]:
        match = row.match(line)
        assert match and len(line) == 2 + 20 + 1 + 6 + 6 + 5 + 2, line
        assert len(match.group(3)) == 5
        labels.append(match.group(1))
        shares.append(float(match.group(3)))
    assert labels == ["centroids_hnsw", "inverted_lists", "offsets", "residuals"]
    assert abs(sum(shares) - 100) < 0.3
    assert lines[5] == "  " + "\u2500" * 38
    assert re.match(r"^  total {15} +\d+\.\d\d GB$", lines[6])
    assert len(lines) == 8


def test_properties_and_document_range(index):
    with pytest.raises(TypeError):
        len(index)
    assert index.len == 30
    with pytest.raises(ValueError, match=r"^doc_id 30 is out of range \(index has 30 documents\)$"):
        index.get_document_embeddings(30)
    with pytest.raises(OverflowError):
        index.get_document_embeddings(2**32)
    total = sum(index.get_document_embeddings(d).shape[0] for d in range(index.len))
    assert total == index.n_tokens
