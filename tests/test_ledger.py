"""Operations on value arrays and the ledger of tracks, choices and cashflows."""

import math
import struct

import pytest

_testing = pytest.importorskip("_kestrum_testing")
apply_op = _testing.apply_op
run_ledger = _testing.run_ledger

NAN = float("nan")
CHOICES = 2
CASHFLOWS = 8


def same(actual, expected):
    """Lists equal element by element, NaN matching NaN."""
    return len(actual) == len(expected) and all(
        (math.isnan(a) and math.isnan(e)) or a == e for a, e in zip(actual, expected)
    )


def nan_with_payload(payload):
    return struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000 | payload))[0]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def event(op, track, values, row):
    return ("event", op, track, values, row)


def conditional(track, values, condition, row):
    return ("conditional", track, values, condition, row)


# --- apply_op ---


@pytest.mark.parametrize(
    "op, target, value, expected",
    [
        # One NaN keeps the other side; both NaN keep the target.
        (">", [1, NAN, 3, NAN], [2, 2, NAN, NAN], [2, 2, 3, NAN]),
        ("<", [1, NAN, 3, NAN], [2, 2, NAN, NAN], [1, 2, 3, NAN]),
        (">", [1, 5, NAN], [3], [3, 5, 3]),
        ("<", [1, 5, NAN], [3], [1, 3, 3]),
        ("<", [4], [NAN], [4]),
        ("+", [5], [1, 2, 3], [6, 7, 8]),
        ("+", [1, 2, 3], [10], [11, 12, 13]),
        ("+", [1, 2], [0.5, 0.25], [1.5, 2.25]),
        ("+", [1, 2], [NAN, 1], [NAN, 3]),
        ("+", [2], [3], [5]),
    ],
)
def test_apply_op_combines_with_broadcast_and_nan_rule(op, target, value, expected):
    assert same(apply_op(op, target, value), expected)


@pytest.mark.parametrize("op", [">", "<"])
def test_both_nan_keeps_the_targets_own_bits(op):
    t, v = nan_with_payload(1), nan_with_payload(2)
    [result] = apply_op(op, [t], [v])
    assert bits(result) == bits(t)


@pytest.mark.parametrize(
    "op, target, value, message",
    [
        (None, [1], [1], "Unknown Op ''"),
        ("", [1], [1], "Unknown Op ''"),
        ("x", [1], [1], "Unknown Op 'x'"),
        # Only the exact one-byte texts are operations.
        ("+ ", [1], [1], "Unknown Op '+ '"),
        ("++", [1], [1], "Unknown Op '++'"),
        ("max", [1], [1], "Unknown Op 'max'"),
        # An unknown op is reported before its lengths are looked at.
        ("x", [1, 2], [1, 2, 3], "Unknown Op 'x'"),
        ("+", [1, 2], [1, 2, 3], "Op '+' cannot combine a target of length 2 with a value of length 3"),
        (">", [1, 2, 3], [1, 2], "Op '>' cannot combine a target of length 3 with a value of length 2"),
        ("<", [1, 2], [], "Op '<' cannot combine a target of length 2 with a value of length 0"),
        # Max and Min work in place and never grow the target.
        (">", [1], [1, 2], "Op '>' cannot combine a target of length 1 with a value of length 2"),
    ],
)
def test_apply_op_failures(op, target, value, message):
    with pytest.raises(RuntimeError) as info:
        apply_op(op, target, value)
    assert str(info.value) == message


# --- ledger: track values ---


@pytest.mark.parametrize(
    "op, values, expected",
    [
        (">", [-1, 0, 2], [0, 0, 2]),
        ("<", [-1, 0, 2], [-1, 0, 0]),
        ("+", [4], [4, 4, 4]),
        (">", [-1], [0, 0, 0]),
    ],
)
def test_first_event_on_a_track_starts_from_zeros(op, values, expected):
    out = run_ledger(3, 0, [event(op, 1, values, 0)])
    assert out == {"tracks": {1: expected}, "choices": {}, "cashflows": {}}


@pytest.mark.parametrize(
    "flags, has_choices, has_cashflows",
    [(0, False, False), (1 | 4, False, False), (CHOICES, True, False), (CASHFLOWS, False, True), (15, True, True)],
)
def test_flags_select_what_is_recorded(flags, has_choices, has_cashflows):
    out = run_ledger(2, flags, [event("+", 0, [1, 2], 1), event(">", 0, [1.5], 0)])
    assert out["tracks"] == {0: [1.5, 2]}
    assert out["choices"] == ({0: {0: [1, 0]}} if has_choices else {})
    assert out["cashflows"] == ({0: {1: [0, 2], 0: [1.5, 0]}} if has_cashflows else {})


# --- ledger: choices ---


def test_choices_compare_against_the_track_before_the_event():
    # Ties are not taken; NaN compares false but the op itself still takes
    # the value over a NaN track.
    out = run_ledger(
        4,
        CHOICES,
        [
            event("+", 0, [1, 2, NAN, 0], 3),
            event(">", 0, [1, 3, 5, NAN], 2),
            event("+", 1, [1, 2, 3, 4], 1),
            event("<", 1, [1, 0, 3, 5], 0),
        ],
    )
    assert out["choices"] == {2: {0: [0, 1, 0, 0]}, 0: {1: [0, 1, 0, 0]}}
    assert out["tracks"] == {0: [1, 3, 5, 0], 1: [1, 0, 3, 4]}


# --- ledger: cashflows ---


def test_max_cancels_later_cashflows_where_taken():
    out = run_ledger(
        3,
        CHOICES | CASHFLOWS,
        [
            event("+", 0, [10, 20, 30], 3),
            event("+", 1, [7, 7, 7], 2),
            event(">", 0, [15, 5, 40], 1),
            event("+", 0, [1], 0),
        ],
    )
    assert out["tracks"] == {0: [16, 21, 41], 1: [7, 7, 7]}
    assert out["choices"] == {1: {0: [1, 0, 1]}}
    assert out["cashflows"] == {
        0: {3: [0, 20, 0], 1: [15, 0, 40], 0: [1, 1, 1]},
        1: {2: [7, 7, 7]},  # another track's cashflows are untouched
    }


def test_min_cancels_later_cashflows_where_taken():
    out = run_ledger(2, CASHFLOWS, [event("+", 0, [10, 20], 1), event("<", 0, [15, 5], 0)])
    assert out["tracks"] == {0: [10, 5]}
    assert out["cashflows"] == {0: {1: [10, 0], 0: [0, 5]}}


def test_choice_of_single_zero_cancels_but_records_nothing_itself():
    out = run_ledger(
        3,
        CASHFLOWS,
        [
            event("+", 0, [-5, 5, 0], 2),
            event(">", 0, [0], 1),
            # No cashflows to cancel and none of its own: no entry at all.
            event("<", 1, [0], 0),
        ],
    )
    assert out["tracks"] == {0: [0, 5, 0], 1: [0, 0, 0]}
    assert out["cashflows"] == {0: {2: [0, 5, 0]}}


# --- ledger: conditional events ---


def test_conditional_blends_track_and_scales_cashflows():
    out = run_ledger(
        3,
        CHOICES | CASHFLOWS,
        [
            event("+", 0, [10, 10, 10], 2),
            conditional(0, [4], [1, 0, 0.5], 1),
            # A single zero value records no cashflow but still scales.
            conditional(0, [0], [0.5], 0),
        ],
    )
    assert out["tracks"] == {0: [2, 5, 3.5]}
    assert out["cashflows"] == {0: {2: [0, 5, 2.5], 1: [2, 0, 1]}}
    assert out["choices"] == {}


def test_conditional_on_new_track_with_elementwise_values():
    out = run_ledger(2, 0, [conditional(3, [4, 6], [0.25, 1], 0)])
    assert out["tracks"] == {3: [1, 6]}


# --- ledger: errors ---


IN_OP = "Error in Op, caused by \n"


@pytest.mark.parametrize(
    "n, step, message",
    [
        (2, event(None, 0, [1], 0), IN_OP + "Unknown Op ''"),
        (2, event("x", 0, [1], 0), IN_OP + "Unknown Op 'x'"),
        (2, event("+", 0, [1, 2, 3], 0), IN_OP + "Cannot combine a value of length 3 with track 0 of length 2"),
        (2, event(">", 0, [], 0), IN_OP + "Cannot combine a value of length 0 with track 0 of length 2"),
        # With n = 1 an Add would otherwise broadcast the track to length 3.
        (1, event("+", 0, [1, 2, 3], 0), IN_OP + "Cannot combine a value of length 3 with track 0 of length 1"),
        (2, conditional(4, [1, 2, 3], [1], 0), IN_OP + "Cannot combine a value of length 3 with track 4 of length 2"),
        (2, conditional(4, [1], [1, 0, 1], 0),
         IN_OP + "Cannot combine a condition of length 3 with track 4 of length 2"),
    ],
)
def test_failed_step_reports_and_leaves_the_track_created(n, step, message):
    with pytest.raises(RuntimeError) as info:
        run_ledger(n, CHOICES | CASHFLOWS, [step])
    assert str(info.value) == message
    track = step[2] if step[0] == "event" else step[1]
    assert info.value.ledger == {"tracks": {track: [0] * n}, "choices": {}, "cashflows": {}}


def test_get_track_of_unwritten_track():
    with pytest.raises(RuntimeError, match=r"^Track 0 not found$"):
        run_ledger(1, 0, [event("+", 1, [1], 0), ("get_track", 0)])
    assert run_ledger(1, 0, [event("+", 0, [1], 0), ("get_track", 0)])["tracks"] == {0: [1]}
