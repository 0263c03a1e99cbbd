"""The grid models: the roll-back's schedule, events on the grid, settings it cannot run on."""

import math
import re
from datetime import datetime, timedelta

import pytest

import _kestrum
import kestrum

PRICING = datetime(2025, 1, 2)
MODEL_ERROR = "Error during model evaluation, caused by\n"
RATE = 0.03


def after(days):
    return PRICING + timedelta(days=days)


def dataset(fd=None, bs=None, hw=None):
    ds = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([0.5, 10.0], [RATE, RATE]),
         "SPX": kestrum.forward_curve([0.0, 10.0], [100.0, 100.0 * math.exp(10 * RATE)])},
        PRICING,
        # The grid's own ending unless a test asks for the pricing time's.
        fd={"N_X": 100, "MAX_X": 3.0, "TIMESTEP": 1 / 365, "FLAGS": 0, "TO_PRICING_TS": False, **(fd or {})},
        bs={"VOL": 0.2, "ASSET": "SPX", **(bs or {})},
        hw={"MEANREV": 0.05, "VOL": 0.01, **(hw or {})},
    )
    # And Crank-Nicolson throughout, DAMPING_STEPS absent, unless a test asks for damped steps.
    if "DAMPING_STEPS" not in (fd or {}):
        del ds["FD"]["DAMPING_STEPS"]
    return ds


# The engine's own: the package's warn of rows before the pricing time,
# which some schedules here have on purpose.
PRICERS = {"bs": _kestrum.fd_blackscholes_price, "hw": _kestrum.fd_hullwhite_price}


def price(model, rows, ds=None, expressions=None, **kw):
    return PRICERS[model](kestrum.timetable(rows, times_may_decrease=True, **kw), None, ds or dataset(),
                          expressions or {})


def model_error(model, rows, ds=None, expressions=None):
    with pytest.raises(RuntimeError) as info:
        price(model, rows, ds, expressions, tracks=["A", "B"])
    message = str(info.value)
    assert message.startswith(MODEL_ERROR)
    return message[len(MODEL_ERROR):]


def test_an_event_within_one_step_of_the_pricing_time_is_not_discounted():
    # The grid ends at the last time it reached: the event's own.
    assert price("hw", [(after(1), "A", "+", 1.0, "USD")]) == 1.0
    assert price("bs", [(after(1), "A", "+", 1.0, "SPX")]) == pytest.approx(100.0, rel=1e-15)


def test_bond_sits_one_unrolled_step_above_the_curve():
    # The roll-back stops at the first regular time after the pricing time,
    # one day here: the bond is worth its discount factor over 364 days.
    value = price("hw", [(after(365), "A", "+", 1.0, "USD")], dataset(hw={"VOL": 0.0}))
    assert value == pytest.approx(math.exp(-RATE * 364 / 365), rel=1e-6)


@pytest.mark.parametrize("meanrev", [0.05, 0.0])
def test_hull_white_bond_close_to_the_curve(meanrev):
    value = price("hw", [(after(730), "A", "+", 1.0, "USD")], dataset(hw={"MEANREV": meanrev}))
    assert value == pytest.approx(math.exp(-RATE * 729 / 365), rel=2e-4)


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def black_put(forward, strike, vol, years, discount):
    s = vol * math.sqrt(years)
    d1 = math.log(forward / strike) / s + s / 2
    return discount * (strike * normal_cdf(s - d1) - forward * normal_cdf(-d1))


def test_european_put_converges_to_black_scholes():
    rows = [(after(365), "opt", ">", 1.0, "ex"), (after(365), "ex", "+", 100.0, "USD"),
            (after(365), "ex", "+", -1.0, "SPX")]
    # The last day is not rolled back: the value is the 364-day put at the spot.
    years = 364 / 365
    reference = black_put(100.0 * math.exp(RATE * years), 100.0, 0.2, years, math.exp(-RATE * years))
    errors = [abs(price("bs", rows, dataset(fd={"N_X": n, "MAX_X": 1.5})) - reference) for n in (50, 100, 200, 400)]
    # Second order in the node spacing: each halving divides the error by about 4.
    assert [round(a / b) for a, b in zip(errors, errors[1:])] == [4, 4, 4]
    assert errors[-1] < 5e-4


def american_put(days, strike=100.0):
    rows = []
    for d in days:
        # The exercise track is emptied (itself times -1 added) before each date's payoff.
        reset = [(after(d), "ex", "+", -1.0, "ex")] if d != days[-1] else []
        rows += [(after(d), "opt", ">", 1.0, "ex"), (after(d), "ex", "+", strike, "USD"),
                 (after(d), "ex", "+", -1.0, "SPX"), *reset]
    return rows


def test_american_put_is_worth_at_least_the_european():
    rows = american_put(range(1, 366))
    american = price("bs", rows, dataset(bs={"VOL": 0.3}))
    european = price("bs", rows[-3:], dataset(bs={"VOL": 0.3}))
    assert american > european > 0


def callable_bond(years, coupon=0.05):
    """Half-yearly coupons; the issuer may redeem at par on each coupon date but the last."""
    dates = list(range(182, 365 * years + 1, 182))
    rows = []
    for d in dates[:-1]:
        # Applied last row first: the call track is emptied, set to par, then the cheaper is taken.
        reset = [(after(d), "call", "+", -1.0, "call")] if d != dates[-2] else []
        rows += [(after(d), "bond", "+", coupon / 2, "USD"), (after(d), "bond", "<", 1.0, "call"),
                 (after(d), "call", "+", 1.0, "USD"), *reset]
    return rows + [(after(dates[-1]), "bond", "+", 1.0 + coupon / 2, "USD")]


@pytest.mark.parametrize(
    "model, rows, ds",
    [
        ("bs", american_put(range(1, 366)), dataset(bs={"VOL": 0.3})),
        ("bs", american_put(range(7, 731, 7), 120.0), dataset(fd={"N_X": 300, "TIMESTEP": 1 / 1000})),
        ("hw", callable_bond(5), dataset(hw={"VOL": 0.015})),
        ("hw", callable_bond(10, 0.02), dataset(hw={"MEANREV": 0.0})),
        # Damped steps after every weekly exercise date, and after each coupon date.
        ("bs", american_put(range(7, 731, 7), 120.0), dataset(fd={"N_X": 300, "TIMESTEP": 1 / 1000,
                                                                  "DAMPING_STEPS": 2})),
        ("hw", callable_bond(5), dataset(fd={"DAMPING_STEPS": 3}, hw={"VOL": 0.015})),
    ],
)
def test_twisted_solve_prices_as_the_dividing_one(model, rows, ds):
    testing = pytest.importorskip("_kestrum_testing")
    batch = kestrum.timetable(rows)
    fast = PRICERS[model](batch, None, ds, {})
    assert fast == pytest.approx(testing.fd_price_dividing(model, batch, ds), rel=1e-12, abs=0)


@pytest.mark.parametrize(
    "rows, message",
    [
        ([(after(10), "A", "+", 1.0, "s")], "Feature Not Implemented: `Snapper in FD: s`"),
        ([(after(10), "A", "+", 1.0, "v")], "Feature Not Implemented: `Snap in FD: v`"),
        ([(after(10), "A", "+", 1.0, "p")], "Feature Not Implemented: `Phrase in FD: p`"),
        ([(after(10), "A", "+", 1.0, None)], "Error in Event Specs: Missing Unit Name"),
        ([(after(10), "A", "+", 1.0, "EUR")], "Asset 'EUR' not found in snaps, expressions, or in dataset[ASSETS]"),
    ],
)
@pytest.mark.parametrize("model", ["bs", "hw"])
def test_event_errors(model, rows, message):
    expressions = {"s": {"type": "snapper", "fn": lambda xs: [1.0], "inp": [], "out": ["v"]},
                   "p": {"type": "phrase", "fn": lambda xs: [1.0], "inp": []}}
    text = model_error(model, rows, expressions=expressions)
    assert text.startswith("Error at event:\n  #0")
    assert text.endswith(", caused by \n" + message)


@pytest.mark.parametrize(
    "ds, rows, message",
    [
        (dataset(fd={"N_X": 0}), None, "The grid cannot run: FD N_X is 0; it needs at least 1 (3 nodes)"),
        (dataset(fd={"MAX_X": 0.0}), None, "The grid cannot run: FD MAX_X is 0; it must be finite and not 0"),
        (dataset(fd={"MAX_X": math.inf}), None, "The grid cannot run: FD MAX_X is inf; it must be finite and not 0"),
        (dataset(fd={"TIMESTEP": 0.0}), None,
         "The grid cannot run: FD TIMESTEP is 0 years; it must be finite and at least 1 ms once converted"),
        (dataset(fd={"TIMESTEP": math.nan}), None,
         "The grid cannot run: FD TIMESTEP is NaN years; it must be finite and at least 1 ms once converted"),
        (dataset(), [], "The grid cannot run: the timetable has no events"),
        (dataset(bs={"VOL": -0.1}, hw={"VOL": -0.1}), None, "VOL is -0.1; it must be finite and not negative"),
        (dataset(), [(after(10), "B", "+", 1.0, "USD"), (after(20), "B", "+", 1.0, "USD")], "Track 0 not found"),
    ],
)
@pytest.mark.parametrize("model", ["bs", "hw"])
def test_settings_and_timetables_the_grid_cannot_value(model, ds, rows, message):
    rows = [(after(10), "A", "+", 1.0, "USD")] if rows is None else rows
    text = model_error(model, rows, ds)
    assert text.endswith(message)


def test_negative_mean_reversion_is_refused():
    assert model_error("hw", [(after(10), "A", "+", 1.0, "USD")], dataset(hw={"MEANREV": -0.1})) == (
        "HW MEANREV is -0.1; it must be finite and not negative")


@pytest.mark.parametrize("n_x, tracks", [(2**61, 1), (2**26, 200)])
def test_grid_too_large_is_a_memory_error_before_any_work(n_x, tracks):
    # 2**27 nodes fit for the grid's own arrays (10 GiB, never touched), not once per track.
    with pytest.raises(MemoryError):
        price("hw", [(after(10), f"T{k}", "+", 1.0, "USD") for k in range(tracks)], dataset(fd={"N_X": n_x}))


def reference_step(lower, diag, upper, v):
    """The explicit product, then the Thomas solve of the implicit matrix, in plain floats."""
    n = len(v)
    q = [diag[0] * v[0] + upper[0] * v[1]]
    q += [upper[i] * v[i + 1] + (diag[i] * v[i] + lower[i] * v[i - 1]) for i in range(1, n - 1)]
    q.append(lower[n - 1] * v[n - 2] + diag[n - 1] * v[n - 1])
    il, idg, iu = [-x for x in lower], [-2.0 - x for x in diag], [-x for x in upper]
    for i in range(1, n):
        m = il[i] / idg[i - 1]
        idg[i] = idg[i] - iu[i - 1] * m
        q[i] = q[i] - m * q[i - 1]
    out = [0.0] * n
    out[n - 1] = q[n - 1] / idg[n - 1]
    for i in range(n - 1, 0, -1):
        out[i - 1] = (q[i - 1] - out[i] * iu[i - 1]) / idg[i - 1]
    return out


def matrices(rng, n):
    """Random rows; rows repeated, as on a flat curve; and such runs broken midway."""
    rand = [[rng.uniform(-1, 1) for _ in range(n)] for _ in range(3)]
    w, k = rng.uniform(0.1, 3.0), rng.uniform(-0.2, 0.2)
    flat = [[-w - k] * n, [2 * w - 1 + 1e-4] * n, [k - w] * n]
    for row, value in zip(flat, (0.3, -1.2, 0.5)):
        row[0] = row[n - 1] = value
    # One diagonal changes alone, once the pivots have settled on the flat rows.
    broken = []
    for row in range(3):
        matrix = [list(diagonal) for diagonal in flat]
        matrix[row][n * 4 // 10:-1] = [x * 1.5 for x in matrix[row][n * 4 // 10:-1]]
        broken.append(matrix)
    return [rand, flat, *broken]


@pytest.mark.parametrize("tracks", [1, 2, 3, 5])
def test_grid_step_is_the_product_then_thomas_solve_to_the_bit(tracks):
    testing = pytest.importorskip("_kestrum_testing")
    rng = __import__("random").Random(tracks)
    for n in (2, 3, 200):
        for lower, diag, upper in matrices(rng, n):
            values = [[rng.uniform(-5, 5) for _ in range(n)] for _ in range(tracks)]
            expected = [reference_step(lower, diag, upper, v) for v in values]
            assert testing.fd_step(lower, diag, upper, values, True) == expected


@pytest.mark.parametrize("tracks", [1, 2, 3, 5])
def test_twisted_step_is_the_product_then_thomas_solve_within_rounding(tracks):
    # Odd and even sizes put the twist row mid-grid or one row below the
    # middle; 2 rows leave nothing below it.
    testing = pytest.importorskip("_kestrum_testing")
    rng = __import__("random").Random(tracks)
    for n in (2, 3, 4, 200, 201):
        for lower, diag, upper in matrices(rng, n):
            values = [[rng.uniform(-5, 5) for _ in range(n)] for _ in range(tracks)]
            expected = [reference_step(lower, diag, upper, v) for v in values]
            got = testing.fd_step(lower, diag, upper, values, False)
            scale = max(abs(x) for track in expected for x in track)
            assert [x for track in got for x in track] == pytest.approx(
                [x for track in expected for x in track], rel=0, abs=1e-13 * scale)


@pytest.mark.parametrize("divide", [True, False], ids=["dividing", "twisted"])
def test_uniform_rows_held_once_step_as_written_out(divide):
    # Only rows 0, 1 and n - 1 are held; every other row reads row 1.
    testing = pytest.importorskip("_kestrum_testing")
    rng = __import__("random").Random(7)
    for n in (3, 4, 5, 200, 201):
        lower, diag, upper = matrices(rng, n)[1]
        values = [[rng.uniform(-5, 5) for _ in range(n)] for _ in range(3)]
        assert testing.fd_step(lower, diag, upper, values, divide, True) == testing.fd_step(
            lower, diag, upper, values, divide)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("divide", [True, False], ids=["dividing", "twisted"])
def test_a_non_finite_value_spreads_over_its_own_track_alone(bad, divide):
    testing = pytest.importorskip("_kestrum_testing")
    lower, diag, upper = matrices(__import__("random").Random(0), 9)[1]
    clean = [float(k) for k in range(9)]
    for node in (0, 2, 4, 8):  # above, at and below the middle row
        spoilt = clean[:node] + [bad] + clean[node + 1:]
        stepped = testing.fd_step(lower, diag, upper, [clean, spoilt, clean], divide)
        # Not a number or infinite at every node; which, the order of the arithmetic decides.
        assert not any(math.isfinite(x) for x in stepped[1])
        assert not math.isnan(bad) or all(math.isnan(x) for x in stepped[1])
        assert stepped[0] == stepped[2] == testing.fd_step(lower, diag, upper, [clean], divide)[0]


# Without volatility or mean reversion the Hull-White grid only discounts, one
# Crank-Nicolson factor per step, within ~1e-9 of the curve over the time the
# roll-back covered: the price shows where the schedule ended.
def discount(days):
    return math.exp(-RATE * days / 365)


@pytest.mark.parametrize(
    "rows, fd, own, to_pricing",
    [
        # The last day is not rolled back by the grid's own schedule: regular
        # times are 9, 8, ..., 1 days; the partial step covers the last day.
        ([(after(10), "A", "+", 1.0, "USD")], {}, discount(9), discount(10)),
        # The pricing time between two regular times (9.5, ..., 0.5 days).
        ([(after(10.5), "A", "+", 1.0, "USD")], {}, discount(10), discount(10.5)),
        # A timestep beyond the horizon: only event times are reached, the first is the grid's end.
        ([(after(10), "A", "+", 1.0, "USD"), (after(20), "A", "+", 1.0, "USD")], {"TIMESTEP": 1.0},
         1.0 + discount(10), discount(10) + discount(20)),
        # An event before the pricing time is rolled back to, and ends the roll-back either way.
        ([(after(-5), "A", "+", 1.0, "USD"), (after(10), "A", "+", 1.0, "USD")], {}, 1.0 + discount(15),
         1.0 + discount(15)),
        # A row later than the grid time (rows out of order) is applied where the grid is.
        ([(after(20), "A", "+", 1.0, "USD"), (after(10), "A", "+", 1.0, "USD"), (after(15), "A", "+", 1.0, "USD")],
         {}, 2 * discount(9) + discount(14), 2 * discount(10) + discount(15)),
        # Rows at one time are applied last row first, with nothing rolled between them.
        ([(after(10), "A", "+", 1.0, "B"), (after(10), "B", "+", 2.0, "USD"), (after(10), "B", "+", 1.0, "USD")],
         {}, 3 * discount(9), 3 * discount(10)),
    ],
)
def test_schedule(rows, fd, own, to_pricing):
    def priced(setting):
        return price("hw", rows, dataset(fd={**fd, **setting}, hw={"MEANREV": 0.0, "VOL": 0.0}))

    absent = priced({})
    assert absent == pytest.approx(own, rel=1e-9)
    assert priced({"TO_PRICING_TS": False}) == absent  # absent is off, to the bit
    assert priced({"TO_PRICING_TS": True}) == pytest.approx(to_pricing, rel=1e-9)


@pytest.mark.parametrize("model, rows", [("bs", american_put(range(1, 31))), ("hw", callable_bond(2))])
def test_the_partial_step_changes_nothing_when_the_grid_already_ends_at_the_pricing_time(model, rows):
    # An event at the pricing time itself: the grid ends there either way.
    rows = [(PRICING, "opt" if model == "bs" else "bond", "+", 0.0, "USD"), *rows]
    assert price(model, rows, dataset(fd={"TO_PRICING_TS": True})) == price(model, rows)


@pytest.mark.parametrize("value, message", [
    (2, "Invalid value '2' for key 'TO_PRICING_TS'"),
    ("yes", "Error in value of TO_PRICING_TS, likely incorrect type"),
])
def test_to_pricing_ts_is_a_switch(value, message):
    with pytest.raises(RuntimeError, match=message):
        price("hw", [(after(10), "A", "+", 1.0, "USD")], dataset(fd={"TO_PRICING_TS": value}))


def hull_white_bond_error(years, step_days, mean_reversion, vol):
    """A zero-coupon bond maturing 3 days past whole years, against the curve."""
    maturity = 365 * years + 3
    ds = kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([0.5, 40.0], [0.03, 0.045])}, PRICING,
        fd={"N_X": 200, "MAX_X": 0.15, "TIMESTEP": step_days / 365}, hw={"MEANREV": mean_reversion, "VOL": vol})
    bond = kestrum.fd_hullwhite_price(kestrum.timetable([(after(maturity), "b", "+", 1.0, "USD")]), None, ds, {})
    return bond / kestrum.market.discount_factor(ds, maturity / 365) - 1.0


@pytest.mark.parametrize("step_days", [1, 7])
@pytest.mark.parametrize("years", [1, 5, 10, 30])
def test_a_bond_finished_at_the_pricing_time_is_the_curves_discount_factor(years, step_days):
    # Without volatility the grid only discounts, each step by Crank-Nicolson's
    # (1 - r dt/2) / (1 + r dt/2) = exp(-r dt - (r dt)^3 / 12 + ...): over T
    # years that is at most T r^3 dt^2 / 12 relative, r the highest short
    # rate: the curve's forward past its first node, (40 x 4.5% - 0.5 x 3%) /
    # 39.5 = 4.52%. The partial step is shorter than dt and only lowers it.
    # kestrum.dataset's two damped steps after the maturity discount by
    # (1 + r dt/2)^-2 = exp(-r dt + (r dt)^2 / 4 + ...) each instead.
    dt = step_days / 365
    short_rate = (40 * 0.045 - 0.5 * 0.03) / 39.5
    bound = (years + 0.01) * short_rate**3 * dt**2 / 12 + 2 * (short_rate * dt) ** 2 / 4
    assert abs(hull_white_bond_error(years, step_days, 0.1, 0.0)) <= bound
    # With volatility the grid adds its second-order error in the node
    # spacing and the step, measured within a few 1e-5 out to 10 years (the
    # grid of +-15% is then 5 standard deviations of the short rate wide);
    # the grid's own ending is off by a whole step's discount, r dt, more.
    if years <= 10:
        assert abs(hull_white_bond_error(years, step_days, 0.05, 0.01)) < 5e-5 < 0.03 * dt


def test_rows_at_one_time_read_tracks_the_later_rows_wrote():
    # Applied last row first, the reference to B comes before B exists.
    text = model_error("hw", [(after(10), "B", "+", 2.0, "USD"), (after(10), "A", "+", 1.0, "B")])
    assert text.startswith("Error at event:\n  #1")
    assert text.endswith(", caused by \nTrack 1 not found")


@pytest.mark.parametrize("model", ["bs", "hw"])
def test_unknown_unit_from_a_null_dictionary_entry(model):
    import pyarrow as pa

    batch = kestrum.timetable([(after(10), "A", "+", 1.0, "USD")])
    unit = pa.DictionaryArray.from_arrays(pa.array([0], pa.int64()), pa.array([None], pa.string()))
    batch = batch.set_column(batch.schema.get_field_index("unit"), "unit", unit)
    with pytest.raises(RuntimeError) as info:
        PRICERS[model](batch, None, dataset(), {})
    assert str(info.value).endswith("unit: <none>, caused by \nError in Event Specs: Unknown Unit")


@pytest.mark.parametrize("model, rows", [("bs", american_put(range(1, 61))), ("hw", callable_bond(3))])
def test_events_applied_in_place_price_as_events_made_into_arrays(model, rows):
    # Without statistics a track or node-valued unit is applied where it lies
    # (the clearing row reads the very track it writes); recording choices
    # and cashflows makes each event's array first. Both give the same bits.
    assert price(model, rows) == price(model, rows, dataset(fd={"FLAGS": 10}, bs={"VOL": 0.2}))


class KeepsPvVec:
    def set_stat(self, name, value):
        self.pv_vec = value


def grid_contracts():
    """Every kind of contract the grids price, as (model, batch)."""
    from kestrum import contracts

    quarterly = [after(91 * k) for k in range(1, 9)]
    return {
        "american put, own rows": ("bs", kestrum.timetable(american_put(range(1, 91)))),
        "american put": ("bs", contracts.american_option("put", "SPX", "USD", 100.0, after(365), PRICING, 1 / 365)),
        "american call": ("bs", contracts.american_option("call", "SPX", "USD", 90.0, after(200), PRICING, 1 / 365)),
        "bermudan put": ("bs", contracts.bermudan_option("put", "SPX", "USD", 100.0, quarterly[:4])),
        "european call": ("bs", contracts.european_option("call", "SPX", "USD", 100.0, after(300))),
        "callable bond, own rows": ("hw", kestrum.timetable(callable_bond(3))),
        "callable bond": ("hw", contracts.callable_bond("USD", 0.05, quarterly, 4, quarterly[1:6])),
        "bermudan swaption": ("hw", contracts.bermudan_swaption("payer", "USD", 0.03, quarterly[:3], quarterly[3:], 4)),
        "fixed coupon bond": ("hw", contracts.fixed_coupon_bond("USD", 0.04, quarterly, 4)),
        "digital call": ("bs", kestrum.timetable([(after(30), "d", "<", 1.0, "USD"), (after(30), "d", ">", 1.0, "x"),
                                                  (after(30), "x", "+", 1e12, "SPX"),
                                                  (after(30), "x", "+", -1e14, "USD")])),
        "down-and-out call": ("bs", kestrum.timetable(down_and_out_call(60, 100.0, 90.0))),
        # Four tracks stepped together, in a group of two and another.
        "several tracks": ("bs", kestrum.timetable(
            [(after(10), "all", "+", 1.0, name) for name in ("c", "p", "b")]
            + [(after(200), "c", ">", 1.0, "x"), (after(200), "p", ">", -1.0, "x"), (after(200), "x", "+", 1.0, "SPX"),
               (after(200), "x", "+", -100.0, "USD"), (after(200), "b", "+", 1.0, "USD")])),
    }


def down_and_out_call(days, strike, barrier):
    """Worth nothing once the spot closes below the barrier: each day the
    track is the smaller of itself and 0 below the barrier, huge above it."""
    rows = []
    for d in range(1, days + 1):
        rows += [(after(d), "c", "<", 1.0, "x"), (after(d), "x", ">", 0.0, "USD"), (after(d), "x", "+", 1e12, "SPX"),
                 (after(d), "x", "+", -1e12 * barrier, "USD")]
        if d < days:  # the track exists once the last day set it
            rows.append((after(d), "x", "+", -1.0, "x"))
    return rows + [(after(days), "c", ">", 1.0, "y"), (after(days), "y", "+", 1.0, "SPX"),
                   (after(days), "y", "+", -strike, "USD")]


@pytest.mark.parametrize("damping", [{}, {"DAMPING_STEPS": 2}], ids=["plain", "damped"])
@pytest.mark.parametrize("name", grid_contracts())
def test_tracks_cleared_before_they_are_read_are_not_stepped_and_nothing_changes(name, damping):
    testing = pytest.importorskip("_kestrum_testing")
    model, batch = grid_contracts()[name]
    ds = dataset(fd={"FLAGS": 1, **damping})
    state = KeepsPvVec()
    price = PRICERS[model](batch, state, ds, {})
    every_track_stepped, track0 = testing.fd_price_stepping_all(model, batch, ds)
    assert price == every_track_stepped
    assert state.pv_vec.tolist() == track0


@pytest.mark.parametrize("fit", [False, True], ids=["analytic drift", "fitted drift"])
@pytest.mark.parametrize("damping", [{}, {"DAMPING_STEPS": 2}], ids=["plain", "damped"])
@pytest.mark.parametrize("name", grid_contracts())
def test_every_grid_contract_prices_as_with_the_dividing_solve(name, damping, fit):
    testing = pytest.importorskip("_kestrum_testing")
    model, batch = grid_contracts()[name]
    ds = dataset(fd=damping)
    ds["HW"] = {**ds["HW"], "FIT_CURVE": fit}
    # The fitted drift's factor after every step adds its rounding to both
    # forms' (a Bermudan swaption's legs' rounding over 3,650 steps is then
    # 1.5e-12 of its price).
    assert PRICERS[model](batch, None, ds, {}) == pytest.approx(testing.fd_price_dividing(model, batch, ds),
                                                                rel=3e-12 if fit else 1e-12, abs=0)


@pytest.mark.parametrize("mean_reversion", [1e-300, 1e-162, 1e-18, 1e-17, 1e-15, 1e-12])
def test_hull_white_is_continuous_in_the_mean_reversion_down_to_zero(mean_reversion):
    # A calibration driving the mean reversion towards 0 must land on Ho-Lee:
    # once its drift term lost every digit to cancellation below a t ~ 1e-16,
    # and gave NaN where a^2 underflows.
    def bond(a):
        ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.5, 40.0], [0.04, 0.04])}, PRICING,
                             fd={"N_X": 200, "MAX_X": 0.3, "TIMESTEP": 1 / 365}, hw={"MEANREV": a, "VOL": 0.01})
        return kestrum.fd_hullwhite_price(kestrum.timetable([(after(365 * 30), "b", "+", 1.0, "USD")]), None, ds, {})

    assert bond(mean_reversion) == pytest.approx(bond(0.0), rel=1e-12)


def test_the_black_scholes_asset_cannot_be_the_base():
    # Its grid would hold 1 at every node, and value a year's 100 USD at 100.
    assert model_error("bs", [(after(365), "A", "+", 100.0, "USD")], dataset(bs={"ASSET": "USD"})) == (
        "BS ASSET is 'USD', the dataset's BASE; it must be another asset of ASSETS")


def test_rows_out_of_time_order_are_refused_where_the_grid_would_misplace_them():
    rows = [(after(5 * 365), "A", "+", 100.0, "USD"), (after(365), "A", "+", 5.0, "USD")]
    # Listed first, the five-year payment is applied where the grid is, at one year: 101.9 against 90.9 sorted.
    misplaced = price("hw", rows)  # the helper builds with times_may_decrease=True
    ordered = price("hw", sorted(rows))
    assert misplaced == pytest.approx(105 * math.exp(-RATE * 364 / 365), rel=1e-6)
    assert ordered == pytest.approx(5 * math.exp(-RATE * 364 / 365) + 100 * math.exp(-RATE * 1824 / 365), rel=2e-4)
    with pytest.raises(ValueError, match="row 1 .* is earlier than row 0"):
        kestrum.timetable(rows)


# --- damped steps ---------------------------------------------------------------------

def black(forward, strike, years, discount):
    """The call and the digital (paying 1 above the strike) at VOL 0.2."""
    s = 0.2 * math.sqrt(years)
    d2 = math.log(forward / strike) / s - s / 2
    return (discount * (forward * normal_cdf(d2 + s) - strike * normal_cdf(d2)),
            discount * normal_cdf(d2))


def at_the_money(days, digital):
    """A call struck at the spot, or a digital written with the ops: the
    track x = L (S - K) for a huge L, clamped to [0, 1] by taking the larger
    of it and 0, then the smaller of that and 1."""
    expiry = after(days)
    if not digital:
        return [(expiry, "c", ">", 1.0, "x"), (expiry, "x", "+", 1.0, "SPX"), (expiry, "x", "+", -100.0, "USD")]
    return [(expiry, "d", "<", 1.0, "USD"), (expiry, "d", ">", 1.0, "x"),
            (expiry, "x", "+", 1e12, "SPX"), (expiry, "x", "+", -1e14, "USD")]


def errors(rows, days, digital, grids, damping):
    exact = black(100.0 * math.exp(RATE * days / 365), 100.0, days / 365, math.exp(-RATE * days / 365))[digital]
    return [price("bs", rows, dataset(fd={"N_X": n_x, "MAX_X": max_x, "TIMESTEP": timestep,
                                          "TO_PRICING_TS": True, "DAMPING_STEPS": damping})) - exact
            for n_x, max_x, timestep in grids]


def test_damped_steps_make_a_one_week_digital_converge_as_the_nodes_are_refined():
    grids = [(n_x, 0.2, 1 / 365) for n_x in (100, 200, 400)]
    rows = at_the_money(7, True)
    # Crank-Nicolson alone carries the jump along: the digital, 0.50, prices
    # 0.63 to 0.86 and worse the finer the nodes.
    assert all(e > 0.1 for e in errors(rows, 7, True, grids, 0))
    # Damped, the error halves with the spacing (the strike on a node costs
    # half a node's probability).
    damped = errors(rows, 7, True, grids, 2)
    assert [round(e / damped[0], 2) for e in damped] == [1.0, 0.5, 0.25]
    assert abs(damped[-1]) < 4e-3


def test_damped_steps_make_a_one_day_call_in_one_step_converge():
    rows = at_the_money(1, False)
    one_step = [(n_x, 0.05, 1.0) for n_x in (100, 200, 400)]
    # In one Crank-Nicolson step the call, 0.42, is 25 % high whatever the nodes.
    assert all(0.09 < e < 0.11 for e in errors(rows, 1, False, one_step, 0))
    # Two implicit half steps in its place are 6 % low; halving the steps
    # with the spacing, the error falls by 4 each time.
    assert all(-0.03 < e < -0.02 for e in errors(rows, 1, False, one_step, 2))
    refined = [(50 * 2**k, 0.05, 1.0000001 / 365 / 2 ** (k + 1)) for k in range(4)]
    damped = errors(rows, 1, False, refined, 2)
    assert all(3.5 < a / b < 5.5 for a, b in zip(damped, damped[1:])), damped
    assert abs(damped[-1]) < 2e-4


@pytest.mark.parametrize("model, rows", [("bs", american_put(range(1, 31))), ("hw", callable_bond(2))])
def test_no_damping_steps_is_plain_crank_nicolson_to_the_bit(model, rows):
    plain = price(model, rows)
    assert price(model, rows, dataset(fd={"DAMPING_STEPS": 0})) == plain
    assert price(model, rows, dataset(fd={"DAMPING_STEPS": 2})) != plain


@pytest.mark.parametrize("value, message", [
    (-1, "Error in value of DAMPING_STEPS, likely incorrect type"),
    (1.5, "Error in value of DAMPING_STEPS, likely incorrect type"),
    ("2", "Error in value of DAMPING_STEPS, likely incorrect type"),
])
def test_damping_steps_is_a_count(value, message):
    with pytest.raises(RuntimeError, match=message):
        price("hw", [(after(10), "A", "+", 1.0, "USD")], dataset(fd={"DAMPING_STEPS": value}))


# --- the grid's asset bumped ------------------------------------------------------------

@pytest.mark.parametrize("n_x, too_high", [(200, 7.5), (400, 3.75)])
def test_gamma_from_a_bump_of_part_of_a_node_reads_the_interpolation_error(n_x, too_high):
    """The Risk page's one-year put and market, its gamma from the asset's
    curve scaled by 1 +- h: h = 1e-3 moves the kink against the nodes and
    gamma comes out too high, the more so the fewer the nodes; a bump of one
    node, exp(+-dx), keeps the kink's place and gamma within 2e-4."""
    def put_price(scale):
        market = {"USD": kestrum.zero_curve([0.5, 1.0, 2.0, 5.0], [0.030, 0.031, 0.033, 0.035]),
                  "SPX": kestrum.forward_curve([0.0, 5.0], [100.0 * scale, 100.0 * scale * math.exp(0.15)])}
        ds = kestrum.dataset("USD", market, PRICING, fd={"N_X": n_x, "MAX_X": 1.5, "TIMESTEP": 1 / 365},
                             bs={"ASSET": "SPX", "VOL": 0.2})
        return kestrum.fd_blackscholes_price(kestrum.contracts.european_option("put", "SPX", "USD", 100.0, after(365)),
                                             None, ds, {})

    def gamma(up, down):
        slopes = ((put_price(up) - put_price(1.0)) / (100.0 * up - 100.0),
                  (put_price(1.0) - put_price(down)) / (100.0 - 100.0 * down))
        return (slopes[0] - slopes[1]) / (50.0 * (up - down))

    forward, s = 100.0 * math.exp(0.03), 0.2
    d1 = math.log(forward / 100.0) / s + s / 2
    # d2V/dS2 = discount (F/S)^2 phi(d1) / (F s), F/S = e^0.03 and the rate to a year 3.1 %.
    exact = math.exp(-0.031) * math.exp(0.06) * math.exp(-d1 * d1 / 2) / math.sqrt(2 * math.pi) / (forward * s)
    assert gamma(1 + 1e-3, 1 - 1e-3) / exact == pytest.approx(too_high, rel=1e-2)
    dx = 1.5 / n_x
    assert gamma(math.exp(dx), math.exp(-dx)) == pytest.approx(exact, rel=2e-4)


# --- grid settings -------------------------------------------------------------------

def european(kind, strike, days):
    expiry = after(days)
    sign = 1.0 if kind == "call" else -1.0
    return [(expiry, "o", ">", 1.0, "x"), (expiry, "x", "+", sign, "SPX"), (expiry, "x", "+", -sign * strike, "USD")]


def on_grid(rows, vol, rate, fd, dividend=0.0):
    years, growth = 40.0, rate - dividend
    ds = kestrum.dataset("USD", {"USD": kestrum.zero_curve([0.0, years], [rate, rate]),
                                 "SPX": kestrum.forward_curve([0.0, years], [100.0, 100.0 * math.exp(growth * years)])},
                         PRICING, fd=fd, bs={"VOL": vol, "ASSET": "SPX"})
    return kestrum.fd_blackscholes_price(kestrum.timetable(rows), None, ds, {})


@pytest.mark.parametrize(
    "kind, strike, days, vol, rate, naive, naive_price",
    [
        # A put worth 0 (the forward is 3 % above the strike) at 0.1 % volatility.
        ("put", 100.0, 365, 0.001, 0.03, {"N_X": 200, "MAX_X": 3.0, "TIMESTEP": 1 / 365}, -0.2199),
        # A 30-year call, worth 90.93, on a grid 5 sd wide, which leaves out the forward's drift of 8 % a year.
        ("call", 100.0, 30 * 365 + 7, 0.05, 0.08, {"N_X": 100, "MAX_X": 5 * 0.05 * math.sqrt(30), "TIMESTEP": 1 / 365},
         61.45),
    ],
)
def test_grid_settings_propose_a_grid_where_a_plausible_one_is_far_off(kind, strike, days, vol, rate, naive,
                                                                       naive_price):
    years = days / 365
    forward, discount = 100.0 * math.exp(rate * years), math.exp(-rate * years)
    s = vol * math.sqrt(years)
    d1 = math.log(forward / strike) / s + s / 2
    exact = (discount * (forward * normal_cdf(d1) - strike * normal_cdf(d1 - s)) if kind == "call" else
             discount * (strike * normal_cdf(s - d1) - forward * normal_cdf(-d1)))
    assert on_grid(european(kind, strike, days), vol, rate, naive) == pytest.approx(naive_price, abs=1e-2)
    proposed = kestrum.grid_settings(years, vol, rate)
    assert on_grid(european(kind, strike, days), vol, rate, proposed) == pytest.approx(exact, abs=5e-3)


def black_scholes(kind, strike, days, vol, rate, dividend=0.0):
    years = days / 365
    forward, discount = 100.0 * math.exp((rate - dividend) * years), math.exp(-rate * years)
    s = vol * math.sqrt(years)
    d1 = math.log(forward / strike) / s + s / 2
    if kind == "call":
        return discount * (forward * normal_cdf(d1) - strike * normal_cdf(d1 - s))
    return discount * (strike * normal_cdf(s - d1) - forward * normal_cdf(-d1))


def grid_error(kind, strike, days, vol, rate, dividend, fd):
    """The error as a fraction of the larger of the option's legs' present
    values, the asset's and the strike's: what grid_settings sizes for."""
    discount = math.exp(-rate * days / 365)
    scale = max(100.0 * math.exp(-dividend * days / 365), strike * discount)
    found = on_grid(european(kind, strike, days), vol, rate, fd, dividend)
    return (found - black_scholes(kind, strike, days, vol, rate, dividend)) / scale


@pytest.mark.parametrize("days, vol, rate, dividend", [
    (7, 0.6, 0.05, 0.0),  # 40 nodes to the deviation
    (91, 1.0, 0.0, 0.0),  # the kink, spread over the deviation
    (365, 0.6, 0.0, 0.0),  # 2.3e-5 at 40 nodes to the deviation
    (365, 0.01, 0.08, 0.0),  # the monotone spacing
    (1825, 0.2, 0.03, 0.08),  # a dividend yield above the rate
    (3650, 0.05, 0.08, 0.0),  # the drift across the kink, struck near the forward
    (10950, 0.2, 0.08, 0.0),  # the asset's own value over thirty years: 2.6e-4 at 40 nodes to the deviation
])
def test_grid_settings_price_european_options_within_1e_5(days, vol, rate, dividend):
    years = days / 365
    fd = kestrum.grid_settings(years, vol, rate - dividend)
    forward, d = 100.0 * math.exp((rate - dividend) * years), vol * math.sqrt(years)
    # The spot sits on a node; the strikes around the forward lie between nodes.
    strikes = (100.0, forward * math.exp(-d), forward, forward * math.exp(d))
    worst = max(abs(grid_error(kind, strike, days, vol, rate, dividend, fd))
                for strike in strikes for kind in ("call", "put"))
    assert worst <= 1e-5


@pytest.mark.parametrize("days, vol, rate", [(365, 0.6, 0.0), (3650, 0.2, 0.08)])
def test_grid_settings_error_falls_by_4_with_twice_the_nodes_and_half_the_step(days, vol, rate):
    fd = kestrum.grid_settings(days / 365, vol, rate)
    finer = {**fd, "N_X": 2 * fd["N_X"], "TIMESTEP": fd["TIMESTEP"] / 2}
    # Struck at the spot, on the centre node of both grids.
    errors = [grid_error("call", 100.0, days, vol, rate, 0.0, grid) for grid in (fd, finer)]
    assert 3.8 < errors[0] / errors[1] < 4.2


def test_grid_settings_leave_no_floor_of_the_width_under_a_thirty_year_call():
    days, vol, rate = 30 * 365, 0.6, 0.08
    fd = kestrum.grid_settings(days / 365, vol, rate)
    # What the width leaves is the same on coarser nodes and steps, which cost less.
    dx = fd["MAX_X"] / (fd["N_X"] // 4)

    def error(max_x):
        grid = {"N_X": round(max_x / dx), "MAX_X": max_x, "TIMESTEP": 4 * fd["TIMESTEP"]}
        return grid_error("call", 100.0, days, vol, rate, 0.0, grid)

    ample = error(1.5 * fd["MAX_X"])
    assert abs(error(fd["MAX_X"]) - ample) < 1e-7
    # 5 deviations around the pricing measure's drift alone cut off what the
    # call's asset leg needs: 6e-5 of the spot low, however fine the nodes.
    d, m = vol * math.sqrt(days / 365), rate - vol * vol / 2
    assert -7e-5 < error(5 * d + abs(m) * days / 365) - ample < -5e-5


@pytest.mark.parametrize("vol, years, message", [
    (0.0, 1.0, r"no sound grid without volatility \(vol is 0.0\)"),
    (0.001, 30.0, r"no sound grid for vol 0.001 over 30.0 years against a drift of 0.03: a monotone grid 0.928 wide "
                  r"needs N_X 27,840; capped at 20,000"),
    # Monotone, but too fine for the cap where the error bound alone sets the spacing.
    (1.3, 30.0, r"vol 1.3 over 30.0 years: N_X 34,278 would keep the error within 1e-5 of the spot with a margin; "
                r"capped at 20,000, expect up to about 2e-05"),
])
def test_grid_settings_warn_where_no_sound_grid_exists(vol, years, message):
    with pytest.warns(UserWarning, match=message):
        proposed = kestrum.grid_settings(years, vol, 0.03)
    assert proposed["N_X"] == 20_000


@pytest.mark.parametrize("args, kwargs, message", [
    ((0.0, 0.2), {}, "years is 0.0; a grid needs a horizon after the pricing time"),
    ((1.0, -0.2), {}, "vol is -0.2; it must not be negative"),
    ((1.0, 0.2, math.nan), {}, "drift is nan; it must be finite"),
    ((1.0, 0.01), {"mean_reversion": -0.1}, "mean_reversion is -0.1; it must be finite and not negative"),
])
def test_grid_settings_refuse_what_no_grid_fits(args, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        kestrum.grid_settings(*args, **kwargs)


def test_grid_settings_for_hull_white_span_five_deviations_of_the_short_rate():
    a, sigma, years = 0.05, 0.01, 5.0
    deviation = sigma * math.sqrt((1 - math.exp(-2 * a * years)) / (2 * a))
    proposed = kestrum.grid_settings(years, sigma, mean_reversion=a)
    assert proposed["MAX_X"] == pytest.approx(5 * deviation, rel=1e-2)
    assert proposed["MAX_X"] / proposed["N_X"] <= deviation / 40
    # Without mean reversion the deviation is sigma sqrt(T), the limit as a goes to 0.
    assert kestrum.grid_settings(years, sigma, mean_reversion=0.0) == kestrum.grid_settings(
        years, sigma, mean_reversion=1e-12)
