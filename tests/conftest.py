import ctypes
import os
import sys

import pytest

# The test-only extension is built beside _kestrum but never installed; the
# build directory goes last so that the installed _kestrum is the one tested.
_testing_dir = os.environ.get("KESTRUM_TESTING_DIR")
if _testing_dir:
    sys.path.append(os.path.abspath(_testing_dir))

# Generated-input tests explore new examples locally but replay a fixed
# sequence under CI, so that a landing never hinges on a lucky draw.
if os.environ.get("CI"):
    from hypothesis import settings

    settings.register_profile("ci", derandomize=True)
    settings.load_profile("ci")


def _under_address_sanitizer():
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


# Markers of tests that cannot run under AddressSanitizer, and why.
_NOT_UNDER_ADDRESS_SANITIZER = {
    "resident_memory": "resident memory is not the program's own under AddressSanitizer",
    "allocation_failure": "AddressSanitizer's operator new ends the process instead of throwing std::bad_alloc",
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "resident_memory: measures the process's resident memory, which AddressSanitizer inflates with its "
        "shadow memory and keeps up with its quarantine of freed blocks; skipped under it",
    )
    config.addinivalue_line(
        "markers",
        "allocation_failure: needs operator new to throw std::bad_alloc when memory runs out, which "
        "AddressSanitizer's never does; skipped under it",
    )


def pytest_collection_modifyitems(config, items):
    if not _under_address_sanitizer():
        return
    for item in items:
        for marker, reason in _NOT_UNDER_ADDRESS_SANITIZER.items():
            if marker in item.keywords:
                item.add_marker(pytest.mark.skip(reason=reason))


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


@pytest.fixture(scope="session")
def resident_memory():
    """A reader of the memory the process keeps outside Python's allocator, in
    bytes: with glibc, what malloc has handed out and not had back (every
    arena, and blocks mapped on their own), which neither fragmentation nor
    other allocators' cached pages disturb; else the resident set after the
    C allocator has handed free pages back. It reads None under
    AddressSanitizer, whose shadow memory and quarantine are not the
    program's own."""
    if _under_address_sanitizer():
        return lambda: None
    libc = ctypes.CDLL(None)
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is not None:
        mallinfo2.restype = _MallInfo2

        def in_use():
            info = mallinfo2()
            return info.uordblks + info.hblkhd

        return in_use
    trim = getattr(libc, "malloc_trim", None)

    def read():
        if trim is not None:
            trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    return read


@pytest.fixture
def evaluation_date():
    """Sets QuantLib's global evaluation date and puts the old one back afterwards."""
    ql = pytest.importorskip("QuantLib")
    settings = ql.Settings.instance()
    saved = settings.evaluationDate

    def set_to(date):
        settings.evaluationDate = date

    yield set_to
    settings.evaluationDate = saved


@pytest.fixture
def run_child():
    """Runs a script in a fresh interpreter (the suite's own environment) and
    returns the finished process: for faults that would take the test run
    down with them if they came back, so that they fail one test instead."""
    import subprocess
    import textwrap

    # The child finds the test-only extension where this process does: last on its path.
    prelude = f"import sys\nsys.path.append({os.path.abspath(_testing_dir)!r})\n" if _testing_dir else ""

    def run(script, timeout=120):
        return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                              text=True, timeout=timeout, env=os.environ)

    return run
