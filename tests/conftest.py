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
