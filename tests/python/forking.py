"""Children forked from a process whose other thread keeps searching, and searching themselves."""

import multiprocessing
import threading

import pytest

ASAN_FORK_HANG = ("under AddressSanitizer a searching thread can hold the sanitizer's allocator "
                  "lock at the fork, and the child then hangs in the sanitizer's own malloc; the "
                  "release build runs this test")


def under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def _search_in_child(index, query, out):
    out.put(index.search(query, k=5)[1].tolist())


def ids_found_by_forked_child(index, query):
    """Forks a child that searches `index` for the top 5 of `query`; returns the ids it found."""
    context = multiprocessing.get_context("fork")
    out = context.Queue()
    child = context.Process(target=_search_in_child, args=(index, query, out))
    child.start()
    # A child that has not ended after 60 s waits for ever: nothing else holds it up.
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
    assert child.exitcode == 0
    return out.get(timeout=5)


def check_children_forked_while_searching(index, query, make_search, rounds):
    """Calls `make_search()` on another thread, then the function it returns over and over there,
    and forks `rounds` children meanwhile: each must find in `index` what the parent finds for
    `query`. What `make_search` creates lives and ends on that thread."""
    if under_address_sanitizer():
        pytest.skip(ASAN_FORK_HANG)
    expected = index.search(query, k=5)[1].tolist()
    searching, stop = threading.Event(), threading.Event()

    def search_until_stopped():
        search_once = make_search()
        while not stop.is_set():
            search_once()
            searching.set()

    searcher = threading.Thread(target=search_until_stopped)
    searcher.start()
    try:
        assert searching.wait(timeout=60)
        for _ in range(rounds):
            assert ids_found_by_forked_child(index, query) == expected
    finally:
        stop.set()
        searcher.join()
