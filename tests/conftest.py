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


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "resident_memory: measures the process's resident memory, which AddressSanitizer inflates with its "
        "shadow memory and keeps up with its quarantine of freed blocks; skipped under it",
    )


def pytest_collection_modifyitems(config, items):
    if not _under_address_sanitizer():
        return
    skip = pytest.mark.skip(reason="resident memory is not the program's own under AddressSanitizer")
    for item in items:
        if "resident_memory" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def resident_memory():
    """A reader of the process's resident memory in bytes; it reads None
    under AddressSanitizer, whose shadow memory and quarantine are not the
    program's own."""
    if _under_address_sanitizer():
        return lambda: None
    # Free pages the C allocator still holds go back to the system before
    # each reading, so that what is read is what is in use.
    trim = getattr(ctypes.CDLL(None), "malloc_trim", None)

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
