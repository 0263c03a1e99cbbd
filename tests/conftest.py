import os
import sys

# The test-only extension is built beside _kestrum but never installed; the
# build directory goes last so that the installed _kestrum is the one tested.
_testing_dir = os.environ.get("KESTRUM_TESTING_DIR")
if _testing_dir:
    sys.path.append(os.path.abspath(_testing_dir))
