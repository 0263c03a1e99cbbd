"""Plain Python input that once reached memory it must not: sizes no
allocation can hold, and buffers a callback writes to after they were
checked. Each case runs in a child process, so that a crash fails its test
rather than the run."""

import pytest

SETUP = """
from datetime import datetime
import numpy as np
import pyarrow as pa
import kestrum
T1, T2 = datetime(2026, 1, 2), datetime(2027, 1, 2)
ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 10.0], [0.03, 0.04]),
                             "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 140.0])}, datetime(2025, 1, 2))
"""

# A bool array of 2**61 - 1 elements that NumPy holds without memory: as
# 8-byte values its size lies within a page of SIZE_MAX.
HUGE = "np.broadcast_to(np.array([True]), (2**61 - 1,))"


@pytest.mark.parametrize("expression", [
    '{"type": "phrase", "fn": lambda xs: [%s], "inp": []}' % HUGE,
    '{"type": "snapper", "fn": lambda xs: [%s], "inp": [], "out": ["x"]}' % HUGE,
], ids=["phrase", "snapper"])
def test_a_callback_result_longer_than_any_allocation_is_a_memory_error(run_child, expression):
    child = run_child(SETUP + f"""
rows = kestrum.timetable([(T1, "A", "+", 1.0, "e")])
try:
    kestrum.fixed_price(rows, None, ds, {{"e": {expression}}})
except MemoryError as error:
    print("MemoryError:", error)
""")
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("MemoryError:")


# Each row's key lies in a NumPy array that the phrase, evaluated at the
# first row, overwrites with a key far outside every dictionary. The native
# book narrows each contract's dictionaries when it comes to it, after the
# contracts before it have run their phrase.
KEYS_SHARED = SETUP + """
import _kestrum_book
column, call = COLUMN, CALL
rows = [(T1, "A", "+", 1.0, "p"), (T2, "A", "+", 100.0, "USD"), (T2, "A", "+", 2.0, "SPX")]
contracts = 1 if call == "single" else 3
batch = kestrum.timetable(rows * contracts, times_may_decrease=True)  # contracts one after another
i = batch.schema.get_field_index(column)
keys = batch.column(i).indices.to_numpy().copy()
shared = pa.DictionaryArray.from_arrays(pa.array(keys), batch.column(i).dictionary)
assert shared.indices.buffers()[1].address == keys.ctypes.data, "the keys must stay the array's"
batch = pa.RecordBatch.from_arrays([shared if j == i else batch.column(j) for j in range(batch.num_columns)],
                                   names=batch.schema.names)
original = keys.copy()

def price(hostile):
    keys[:] = original
    def fn(xs):
        if hostile:
            keys[:] = 1 << 40
        return [np.array([5.0])]
    expressions = {"p": {"type": "phrase", "fn": fn, "inp": []}}
    if call == "single":
        return kestrum.fixed_price(batch, None, ds, expressions)
    prices, errors = _kestrum_book.price_contracts(batch, np.repeat(np.arange(3), len(rows)), 3, ds, "fixed", expressions,
                                                   1, None)
    return prices.tolist(), errors

calm = price(False)
hostile = price(True)
assert hostile == calm, (hostile, calm)
print("unchanged")
"""


@pytest.mark.parametrize("column", ["track", "op", "unit"])
@pytest.mark.parametrize("call", ["single", "book"])
def test_a_callback_writing_the_key_buffers_changes_nothing(run_child, column, call):
    child = run_child(KEYS_SHARED.replace("COLUMN", repr(column)).replace("CALL", repr(call)))
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "unchanged"


# The ready-made states' _setup reads lists of numbers and of tuples; an
# item's __float__ here empties the list it is read from, which frees the
# items after it (and itself) while the list is read.
SETUP_LISTS = """
import numpy as np
import _kestrum

class Emptying:
    def __init__(self, value):
        self.value, self.target = value, None
    def __float__(self):
        self.target.clear()
        return self.value

def emptied(items, at):
    out = list(items)
    out[at] = Emptying(items[at])
    out[at].target = out
    return out

def bond_emptied(bonds, at):
    out = list(bonds)
    out[at] = (bonds[at][0], Emptying(bonds[at][1]))
    out[at][1].target = out
    return out

def lognormal(curve=("USD", [1.0, 2.0, 3.0], [0.0, -0.06, -0.09]), knots=[1.0, 2.0], vols=[0.2, 0.3, 0.4],
              rho=[1.0, 0.5, 0.5, 1.0]):
    state = _kestrum.NativeLognormalPaths()
    assets = [(("SPX", [0.0, 3.0], [4.6, 4.7]), knots, vols), (("EUR", [0.0, 3.0], [0.1, 0.1]), [], [0.1])]
    state._setup(4, False, np.random.default_rng(1), curve, assets, rho)
    return state

def hull_white(bonds):
    state = _kestrum.NativeHullWhitePaths()
    state._setup(4, False, np.random.default_rng(1), ("USD", [1.0, 3.0], [0.0, -0.09]), 0.1, 0.01, "r", bonds)
    return state

state = CALL
print("done", state.get_value("bond C") is not None)
"""


@pytest.mark.parametrize("call, bond_c", [
    ('lognormal(curve=("USD", emptied([1.0, 2.0, 3.0], 1), [0.0, -0.06, -0.09]))', False),
    ('lognormal(curve=("USD", [1.0, 2.0, 3.0], emptied([0.0, -0.06, -0.09], 0)))', False),
    ("lognormal(knots=emptied([1.0, 2.0], 0))", False),
    ("lognormal(vols=emptied([0.2, 0.3, 0.4], 1))", False),
    ("lognormal(rho=emptied([1.0, 0.5, 0.5, 1.0], 1))", False),
    ('hull_white(bond_emptied([("bond A", 1.0), ("bond B", 1.5), ("bond C", 2.0)], 1))', True),
], ids=["curve times", "curve values", "knots", "vols", "correlation", "bonds"])
def test_a_setup_list_emptied_while_it_is_read(run_child, call, bond_c):
    """Each list is read whole, as it was when the call began."""
    child = run_child(SETUP_LISTS.replace("CALL", call))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["done", str(bond_c)]
