"""Path states for mc_price, checked on their own: the Python curve lookups,
correlated lognormal assets and the Hull-White short rate.

Monte Carlo checks use fixed seeds and compare with their references within
four standard errors.
"""

from __future__ import annotations

import math
from datetime import datetime, timedelta

import numpy as np
import pytest

import kestrum
from kestrum.market import discount_factor, forward_value
from kestrum.paths import ReferenceHullWhitePaths, ReferenceLognormalPaths

N = 200_000
PRICING = datetime(2024, 1, 2)


# The laws are checked on the C++ states and on their NumPy statement alike.
@pytest.fixture(params=[kestrum.LognormalPaths, ReferenceLognormalPaths], ids=["native", "reference"])
def lognormal(request):
    return request.param


@pytest.fixture(params=[kestrum.HullWhitePaths, ReferenceHullWhitePaths], ids=["native", "reference"])
def hull_white(request):
    return request.param


def assert_mean(samples, expected):
    """The sample mean lies within 4 standard errors of ``expected``."""
    se = samples.std(ddof=1) / math.sqrt(samples.size)
    assert abs(samples.mean() - expected) <= 4.0 * se, (samples.mean(), expected, se)


def assert_variance(samples, expected):
    """For Gaussian samples: the sample variance lies within 4 standard errors of ``expected``."""
    se = expected * math.sqrt(2.0 / (samples.size - 1))
    assert abs(samples.var(ddof=1) - expected) <= 4.0 * se, (samples.var(ddof=1), expected, se)


# --- curve lookups ----------------------------------------------------------------


CURVES = kestrum.dataset(
    "USD",
    {
        "USD": kestrum.zero_curve([1.0, 2.0], [0.05, 0.06]),
        "X": kestrum.forward_curve([0.5, 1.0], [100.0, 110.0], ramp_from_one=True),
        "Z": kestrum.forward_curve([0.0, 2.0], [50.0, 60.0]),
        "ONE": kestrum.forward_curve([0.0], [7.0]),
    },
    PRICING,
)


@pytest.mark.parametrize(
    "lookup, t, expected",
    [
        # I(t) = rate * t at the nodes; before the first node a line from the origin.
        (lambda t: discount_factor(CURVES, t), 0.5, math.exp(-0.025)),
        (lambda t: discount_factor(CURVES, t), -1.0, math.exp(0.05)),
        (lambda t: discount_factor(CURVES, t), 0.0, 1.0),
        (lambda t: discount_factor(CURVES, t), 1.5, math.exp(-(0.05 + 0.5 * (0.12 - 0.05)))),
        (lambda t: discount_factor(CURVES, t), 2.0, math.exp(-0.12)),
        # The line from the origin runs in log space from ln 1: 10, not 100, halfway to the first node.
        (lambda t: forward_value(CURVES, "X", t), 0.25, 10.0),
        (lambda t: forward_value(CURVES, "X", t), 0.75, math.sqrt(100.0 * 110.0)),
        (lambda t: forward_value(CURVES, "Z", t), 0.0, 50.0),
        (lambda t: forward_value(CURVES, "Z", t), 1.0, math.sqrt(50.0 * 60.0)),
        # The base asset's forward is 1 without looking at its curve.
        (lambda t: forward_value(CURVES, "USD", t), 99.0, 1.0),
    ],
)
def test_curve_lookups_by_hand(lookup, t, expected):
    assert lookup(t) == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize(
    "name, t, covers",
    [
        ("X", 1.5, "(-inf, 1.0]"),
        ("X", math.nan, "(-inf, 1.0]"),
        ("Z", -0.1, "[0.0, 2.0]"),  # a first node at 0 draws no line before it
        ("ONE", 0.0, "no time"),  # a lone node at 0 covers nothing
    ],
)
def test_curve_out_of_range_names_asset_and_time(name, t, covers):
    with pytest.raises(ValueError) as info:
        forward_value(CURVES, name, t)
    assert str(info.value) == f"asset {name!r}: time {t!r} is outside its curve, which covers {covers}"


def test_curve_lookups_match_the_engine_bit_for_bit():
    testing = pytest.importorskip("_kestrum_testing")
    rng = np.random.default_rng(5)
    for trial in range(40):
        times = np.unique(rng.uniform(-1.0, 5.0, rng.integers(1, 6)))
        kind, values = ("ZERO_RATES", rng.uniform(-0.01, 0.08, times.size)) if trial % 2 else (
            "FORWARDS", rng.uniform(50.0, 150.0, times.size))
        data = {"BASE": "USD", "ASSETS": {"USD": (kind, np.array([times, values])),
                                          "X": ("FORWARDS", np.array([times, rng.uniform(1.0, 9.0, times.size)]))}}
        for t in [*times, *rng.uniform(-2.0, 6.0, 10)]:
            for ours, fn, args in ((lambda: discount_factor(data, t), "discount_factor", (t,)),
                                   (lambda: forward_value(data, "X", t), "forward_value", ("X", t))):
                try:
                    engine = testing.lookup(data, fn, *args)
                except RuntimeError:
                    with pytest.raises(ValueError):
                        ours()
                else:
                    assert ours() == engine


def test_curve_lookups_take_arrays():
    t = np.array([[0.25, 0.5], [1.0, 1.75]])
    got = discount_factor(CURVES, t)
    assert got.shape == t.shape
    np.testing.assert_allclose(got, [[discount_factor(CURVES, float(v)) for v in row] for row in t], rtol=1e-15)
    np.testing.assert_array_equal(forward_value(CURVES, "USD", t), np.ones((2, 2)))
    with pytest.raises(ValueError, match="time 2.5 is outside"):
        discount_factor(CURVES, np.array([0.5, 2.5, 1.0]))


def test_curve_lookup_of_missing_asset():
    with pytest.raises(KeyError, match="'Y' is not in dataset"):
        forward_value(CURVES, "Y", 0.5)


# --- lognormal assets ---------------------------------------------------------------


def lognormal_market(**mc):
    return kestrum.dataset(
        "USD",
        {
            "USD": kestrum.zero_curve([0.25, 1.0, 2.0, 5.0], [0.010, 0.018, 0.024, 0.031]),
            "SPX": kestrum.forward_curve([0.0, 1.0, 5.0], [5000.0, 5150.0, 5600.0]),
            "OIL": kestrum.forward_curve([0.0, 2.0, 5.0], [80.0, 76.0, 74.0]),
            # First node after 0: the forward runs from 1 at time 0, as in the engine.
            "EUR": kestrum.forward_curve([0.5, 5.0], [1.09, 1.12], ramp_from_one=True),
        },
        PRICING,
        mc={"PATHS": N, "SEED": 20240102, **mc},
    )


# SPX: 0.10 up to 0.5, 0.40 up to 1.5, then 0.20.
VOLS = {"SPX": ([0.5, 1.5, 3.0], [0.10, 0.40, 0.20]), "OIL": 0.35, "EUR": 0.08}
RHO = [[1.0, 0.5, -0.3], [0.5, 1.0, 0.2], [-0.3, 0.2, 1.0]]


def test_discounted_assets_are_martingales(lognormal):
    data = lognormal_market()
    state = lognormal(data, VOLS, correlation=RHO)
    discount = 1.0
    for x in (0.25, 0.8, 1.5, 3.0, 4.5):
        discount = discount * state.advance(x)
        assert state.time == x
        assert discount == pytest.approx(discount_factor(data, x), rel=1e-14)
        for name in VOLS:
            assert_mean(discount * state.get_value(name), discount_factor(data, x) * forward_value(data, name, x))


def test_log_increments_have_the_integrated_covariance(lognormal):
    state = lognormal(lognormal_market(), VOLS, correlation=RHO)
    state.advance(0.25)
    before = {name: np.log(state.get_value(name)) for name in VOLS}
    state.advance(2.0)  # crosses SPX's vol changes at 0.5 and 1.5
    logs = {name: np.log(state.get_value(name)) - before[name] for name in VOLS}

    # Integrals of sigma_j sigma_k over (0.25, 2.0] on the pieces (0.25, 0.5], (0.5, 1.5], (1.5, 2.0].
    spx, oil, eur = np.array([0.10, 0.40, 0.20]), 0.35, 0.08
    widths = np.array([0.25, 1.0, 0.5])
    var = {"SPX": widths @ spx**2, "OIL": 1.75 * oil**2, "EUR": 1.75 * eur**2}
    cov = {("SPX", "OIL"): 0.5 * oil * (widths @ spx), ("SPX", "EUR"): -0.3 * eur * (widths @ spx),
           ("OIL", "EUR"): 0.2 * oil * eur * 1.75}

    data = lognormal_market()
    for name, v in var.items():
        drift = math.log(forward_value(data, name, 2.0) / forward_value(data, name, 0.25)) - 0.5 * v
        assert_mean(logs[name], drift)
        assert_variance(logs[name], v)
    for (j, k), c in cov.items():
        rho = c / math.sqrt(var[j] * var[k])
        # With SPX's vol changing, its correlation with the others falls below the instantaneous one.
        assert abs(np.corrcoef(logs[j], logs[k])[0, 1] - rho) <= 4.0 * (1.0 - rho**2) / math.sqrt(N)


def test_without_volatility_the_paths_are_the_engine_forwards(lognormal):
    data = lognormal_market(PATHS=6)
    state = lognormal(data, {"SPX": 0.0, "OIL": ([1.0, 2.0], [0.0, 0.0]), "EUR": 0.0})
    discount = 1.0
    for x in (0.0, 0.3, 1.0, 2.2, 5.0):
        discount *= state.advance(x)
        for name in ("SPX", "OIL", "EUR"):
            np.testing.assert_array_equal(state.get_value(name), np.full(6, forward_value(data, name, x)))
        assert discount == pytest.approx(discount_factor(data, x), rel=1e-15)


def test_antithetic_pairs_mirror_each_other(lognormal):
    data = lognormal_market(PATHS=10)
    state = lognormal(data, VOLS, correlation=RHO, antithetic=True)
    state.advance(0.7)
    state.advance(2.0)
    spx = np.log(state.get_value("SPX") / forward_value(data, "SPX", 2.0))
    # W and -W: the pair's log ratios add up to minus the integrated variance.
    total_var = 0.10**2 * 0.5 + 0.40**2 * 1.0 + 0.20**2 * 0.5
    np.testing.assert_allclose(spx[0::2] + spx[1::2], -total_var, rtol=1e-12)
    assert np.all(spx[0::2] != spx[1::2])


@pytest.mark.parametrize("rho", [1.0, -1.0])
def test_perfect_correlation_is_accepted(rho, lognormal):
    data = kestrum.dataset(
        "USD",
        {"USD": kestrum.zero_curve([1.0], [0.02]), **{n: kestrum.forward_curve([0.0, 1.0], [100.0, 100.0]) for n in "AB"}},
        PRICING,
        mc={"PATHS": 8, "SEED": 3},
    )
    state = lognormal(data, {"A": 0.3, "B": 0.3}, correlation=[[1.0, rho], [rho, 1.0]])
    state.advance(1.0)
    a, b = np.log(state.get_value("A") / 100.0), np.log(state.get_value("B") / 100.0)
    np.testing.assert_allclose(a if rho > 0 else -a - 0.3**2, b, rtol=1e-12)


def test_seed_fixes_the_paths_and_handed_out_values_stay(lognormal):
    data = lognormal_market(PATHS=1000)
    one, two = lognormal(data, VOLS), lognormal(data, VOLS)
    for state in (one, two):
        state.advance(1.0)
    kept = one.get_value("OIL")
    np.testing.assert_array_equal(kept, two.get_value("OIL"))
    copy = kept.copy()
    assert one.advance(1.0) == 1.0  # the current time again: nothing moves
    np.testing.assert_array_equal(one.get_value("OIL"), copy)
    one.advance(2.0)
    np.testing.assert_array_equal(kept, copy)
    assert not np.array_equal(one.get_value("OIL"), copy)
    other = lognormal(data, VOLS, seed=99)
    other.advance(1.0)
    assert not np.array_equal(other.get_value("OIL"), copy)


def test_get_value_of_names_it_does_not_simulate(lognormal):
    state = lognormal(lognormal_market(PATHS=4), {"OIL": 0.3})
    assert state.get_value("USD") is None
    assert state.get_value("SPX") is None
    assert state.get_value("nothing") is None
    assert state.get_value("OIL").shape == (4,)


@pytest.mark.parametrize(
    "vols, options, error, match",
    [
        (VOLS, {"correlation": [[1.0, 0.9, 0.9], [0.9, 1.0, -0.9], [0.9, -0.9, 1.0]]}, ValueError,
         "positive semi-definite"),
        (VOLS, {"correlation": [[1.0, 0.5, 0.0], [0.4, 1.0, 0.0], [0.0, 0.0, 1.0]]}, ValueError, "symmetric"),
        (VOLS, {"correlation": [[2.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]}, ValueError, "ones on its diagonal"),
        (VOLS, {"correlation": np.eye(2)}, ValueError, r"3x3"),
        ({"USD": 0.1}, {}, ValueError, "'USD' is the base asset"),
        ({"GOLD": 0.1}, {}, KeyError, "'GOLD' is not in dataset"),
        ({"SPX": -0.1}, {}, ValueError, "must not be negative"),
        ({"SPX": math.nan}, {}, ValueError, "must be finite"),
        ({"SPX": ([1.0, 1.0], [0.1, 0.2])}, {}, ValueError, "strictly increasing"),
        ({"SPX": ([0.0, 1.0], [0.1, 0.2])}, {}, ValueError, "positive"),
        ({"SPX": ([1.0, 2.0], [0.1])}, {}, ValueError, "equally long"),
        ({}, {}, ValueError, "at least one asset"),
        ({"SPX": 0.1}, {"paths": 7, "antithetic": True}, ValueError, "must be even"),
        ({"SPX": 0.1}, {"paths": 0}, ValueError, "positive"),
    ],
)
def test_lognormal_rejects_bad_inputs(vols, options, error, match, lognormal):
    with pytest.raises(error, match=match):
        lognormal(lognormal_market(PATHS=10), vols, **options)


def test_path_count_and_seed_fall_back_to_the_dataset_only_when_it_has_them(lognormal):
    data = lognormal_market(PATHS=10)
    assert lognormal(data, {"SPX": 0.1}).paths == 10
    assert lognormal(data, {"SPX": 0.1}, paths=12).paths == 12
    del data["MC"]
    with pytest.raises(ValueError, match="pass paths="):
        lognormal(data, {"SPX": 0.1}, seed=1)
    with pytest.raises(ValueError, match="pass seed="):
        lognormal(data, {"SPX": 0.1}, paths=4)


@pytest.mark.parametrize("make", [
    lambda data: kestrum.LognormalPaths(data, VOLS),
    lambda data: kestrum.HullWhitePaths(data, 0.05, 0.01),
    lambda data: ReferenceLognormalPaths(data, VOLS),
    lambda data: ReferenceHullWhitePaths(data, 0.05, 0.01),
], ids=["lognormal", "hull-white", "reference-lognormal", "reference-hull-white"])
@pytest.mark.parametrize("x, match", [(0.5, "step back"), (math.nan, "NaN"), (7.0, "outside its curve")])
def test_a_failed_advance_changes_nothing(make, x, match):
    data = lognormal_market(PATHS=16)
    state, twin = make(data), make(data)
    state.advance(1.0)
    twin.advance(1.0)
    with pytest.raises(ValueError, match=match):
        state.advance(x)
    assert state.time == 1.0
    # Neither the paths nor the random stream moved: both go on alike.
    np.testing.assert_array_equal(state.advance(2.0), twin.advance(2.0))
    for name in ("SPX", "r"):
        if state.get_value(name) is not None:
            np.testing.assert_array_equal(state.get_value(name), twin.get_value(name))


@pytest.mark.parametrize("make", [
    lambda data: kestrum.LognormalPaths(data, VOLS),
    lambda data: kestrum.HullWhitePaths(data, 0.05, 0.01),
    lambda data: ReferenceLognormalPaths(data, VOLS),
    lambda data: ReferenceHullWhitePaths(data, 0.05, 0.01),
], ids=["lognormal", "hull-white", "reference-lognormal", "reference-hull-white"])
def test_set_stat_keeps_the_latest_of_each_name(make):
    state = make(lognormal_market(PATHS=4))
    first, second = np.arange(4.0), np.ones(4)
    state.set_stat("PV_VEC", first)
    state.set_stat("CHOICES", {"call": [True, False]})
    state.set_stat("PV_VEC", second)
    assert state.stats.keys() == {"PV_VEC", "CHOICES"}
    assert state.stats["PV_VEC"] is second
    assert state.stats["CHOICES"] == {"call": [True, False]}


# --- Hull-White -----------------------------------------------------------------------

# Node days over 365: the same year fractions QuantLib gets from dates.
HW_DAYS = [91, 365, 730, 1826, 3652]
HW_RATES = [0.010, 0.018, 0.024, 0.031, 0.036]
HW_TIMES = [d / 365.0 for d in HW_DAYS]


def hull_white_market(paths=N, seed=7):
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve(HW_TIMES, HW_RATES)}, PRICING,
                           mc={"PATHS": paths, "SEED": seed})


def integrated_variance(a, sigma, t):
    """Variance of the integral of the Hull-White factor from 0 to t, textbook form."""
    if a == 0.0:
        return sigma**2 * t**3 / 3.0
    return sigma**2 / a**2 * (t + 2.0 / a * math.exp(-a * t) - 0.5 / a * math.exp(-2.0 * a * t) - 1.5 / a)


def forward_rate(t):
    """Instantaneous forward on the HW curve's segment that holds t."""
    if t <= HW_TIMES[0]:
        return HW_RATES[0]  # the line from the origin
    j = max(k for k in range(len(HW_TIMES) - 1) if HW_TIMES[k] <= t)
    i = [r * s for r, s in zip(HW_RATES, HW_TIMES)]
    return (i[j + 1] - i[j]) / (HW_TIMES[j + 1] - HW_TIMES[j])


@pytest.mark.parametrize("a, sigma", [(0.1, 0.015), (0.0, 0.012)])
@pytest.mark.parametrize("times", [[0.3, 1.0, 2.5, 5.0, 7.5, 10.0], [10.0]], ids=["steps", "one-step"])
def test_discount_is_fitted_to_the_curve_with_the_exact_log_variance(a, sigma, times, hull_white):
    data = hull_white_market()
    state = hull_white(data, a, sigma)
    log_discount = np.zeros(N)
    for x in times:
        step = state.advance(x)
        assert step.shape == (N,) and step.dtype == np.float64
        log_discount += np.log(step)
        assert_mean(np.exp(log_discount), discount_factor(data, x))
    # ln D(0, T) is Gaussian with mean ln P(0, T) - V/2 and variance V, however it was stepped.
    v = integrated_variance(a, sigma, 10.0)
    assert_mean(log_discount, math.log(discount_factor(data, 10.0)) - 0.5 * v)
    assert_variance(log_discount, v)


@pytest.mark.parametrize("a", [0.1, 0.0])
@pytest.mark.parametrize("t, maturity", [(1.0, 3.0), (2.5, 10.0), (3.0, 3.0)])
def test_discounted_bond_prices_are_the_curve(a, t, maturity, hull_white):
    data = hull_white_market()
    state = hull_white(data, a, 0.015, bonds={"ZCB": maturity})
    discount = state.advance(0.5) * state.advance(t)
    assert_mean(discount * state.get_value("ZCB"), discount_factor(data, maturity))


@pytest.mark.parametrize("a, sigma", [(0.1, 0.015), (0.0, 0.012)])
def test_short_rate_mean_is_the_forward_plus_convexity(a, sigma, hull_white):
    state = hull_white(hull_white_market(), a, sigma, short_rate="rate")
    assert np.all(state.get_value("rate") == pytest.approx(HW_RATES[0], rel=1e-14))
    for t in (1.0, 3.0, 7.0):
        state.advance(t)
        convexity = 0.5 * sigma**2 * (t**2 if a == 0.0 else ((1.0 - math.exp(-a * t)) / a) ** 2)
        assert_mean(state.get_value("rate"), forward_rate(t) + convexity)


@pytest.mark.parametrize("a", [0.1, 0.0])
@pytest.mark.parametrize("kind", ["call", "put"])
def test_bond_option_matches_quantlib(evaluation_date, a, kind, hull_white):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(2, 1, 2024)
    evaluation_date(today)
    dates = [today + ql.Period(d, ql.Days) for d in HW_DAYS]
    factors = [math.exp(-r * t) for r, t in zip(HW_RATES, HW_TIMES)]
    curve = ql.YieldTermStructureHandle(ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed()))
    expiry, maturity, sigma = 2.0, 5.0, 0.012
    data = hull_white_market()
    strike = discount_factor(data, maturity) / discount_factor(data, expiry)
    # QuantLib's model rejects a = 0 but takes its limit below sqrt(epsilon).
    model = ql.HullWhite(curve, a or 1e-12, sigma)
    option = ql.Option.Call if kind == "call" else ql.Option.Put
    expected = model.discountBondOption(option, strike, expiry, maturity)

    state = hull_white(data, a, sigma, bonds={"ZCB": maturity})
    discount = state.advance(expiry)
    bond = state.get_value("ZCB")
    payoff = np.maximum(bond - strike, 0.0) if kind == "call" else np.maximum(strike - bond, 0.0)
    assert_mean(discount * payoff, expected)


@pytest.mark.parametrize(
    "a, b",
    [
        (0.0, 1e-9),  # the textbook forms would cancel to noise here
        (0.2 * (1 - 1e-12), 0.2 * (1 + 1e-12)),  # a * 2.5 on either side of 0.5
    ],
)
def test_mean_reversion_near_the_special_points_is_continuous(a, b, hull_white):
    data = hull_white_market(paths=1000)
    near, far = (hull_white(data, m, 0.02, bonds={"ZCB": 10.0}) for m in (a, b))
    for x in (2.5, 5.0):
        np.testing.assert_allclose(near.advance(x), far.advance(x), rtol=1e-8)
        np.testing.assert_allclose(near.get_value("ZCB"), far.get_value("ZCB"), rtol=1e-8)
        np.testing.assert_allclose(near.get_value("r"), far.get_value("r"), rtol=0.0, atol=1e-9)


def test_hull_white_antithetic_pairs_mirror_each_other(hull_white):
    a, sigma = 0.1, 0.015
    data = hull_white_market(paths=10)
    state = hull_white(data, a, sigma, antithetic=True)
    log_discount = np.log(state.advance(1.0)) + np.log(state.advance(4.0))
    # The factor and its integral flip sign; the fitted drift stays.
    expected = 2.0 * math.log(discount_factor(data, 4.0)) - integrated_variance(a, sigma, 4.0)
    np.testing.assert_allclose(log_discount[0::2] + log_discount[1::2], expected, rtol=1e-12)
    rate = state.get_value("r")
    convexity = 0.5 * sigma**2 * ((1.0 - math.exp(-a * 4.0)) / a) ** 2
    np.testing.assert_allclose(rate[0::2] + rate[1::2], 2.0 * (forward_rate(4.0) + convexity), rtol=1e-12)


def test_without_volatility_the_rates_are_the_curve(hull_white):
    data = hull_white_market(paths=3)
    state = hull_white(data, 0.1, 0.0, bonds={"ZCB": 8.0})
    before = 0.0
    for x in (0.1, 1.0, 4.0):
        np.testing.assert_allclose(state.advance(x), discount_factor(data, x) / discount_factor(data, before), rtol=1e-15)
        np.testing.assert_allclose(state.get_value("r"), forward_rate(x), rtol=1e-15)
        np.testing.assert_allclose(state.get_value("ZCB"), discount_factor(data, 8.0) / discount_factor(data, x),
                                   rtol=1e-14)
        before = x


def test_bond_maturity_as_an_instant_or_in_years(hull_white):
    data = hull_white_market(paths=20)
    at = PRICING + timedelta(days=1000)
    stamp = np.datetime64(at, "ms")
    state = hull_white(data, 0.1, 0.01, bonds={"date": at, "datetime64": stamp, "years": 1000 / 365.0})
    assert state.bonds["date"] == state.bonds["datetime64"] == state.bonds["years"]
    state.advance(1.0)
    np.testing.assert_array_equal(state.get_value("date"), state.get_value("years"))


def test_bond_lives_until_its_maturity(hull_white):
    state = hull_white(hull_white_market(paths=20), 0.1, 0.02, bonds={"ZCB": 2.0})
    state.advance(2.0)
    np.testing.assert_array_equal(state.get_value("ZCB"), np.ones(20))
    state.advance(2.5)
    with pytest.raises(ValueError, match="'ZCB' matured at 2.0 years"):
        state.get_value("ZCB")
    assert state.get_value("USD") is None


@pytest.mark.parametrize(
    "args, options, error, match",
    [
        ((-0.1, 0.01), {}, ValueError, "mean_reversion must not be negative"),
        ((0.1, -0.01), {}, ValueError, "vol must not be negative"),
        ((math.nan, 0.01), {}, ValueError, "mean_reversion must be finite"),
        ((0.1, math.inf), {}, ValueError, "vol must be finite"),
        ((0.1, 0.01), {"paths": 11, "antithetic": True}, ValueError, "must be even"),
        ((0.1, 0.01), {"bonds": {"r": 1.0}}, ValueError, "also the short rate"),
        ((0.1, 0.01), {"bonds": {"B": 12.0}}, ValueError, "'B' matures beyond the base curve"),
        # Years or milliseconds? A bare int does not say, and is refused.
        ((0.1, 0.01), {"bonds": {"B": 10}}, TypeError, r"bare int 10, whose unit is unsaid: .* float \(10.0\)"),
        ((0.1, 0.01), {"bonds": {"B": np.int64(10)}}, TypeError, "bare int"),
        ((0.1, 0.01), {"bonds": {"B": -1.0}}, ValueError, "before the pricing time"),
        ((0.1, 0.01), {"bonds": {"B": np.datetime64("NaT", "ms")}}, ValueError, "NaT"),
        ((0.1, 0.01), {"bonds": {"B": "2030-01-01"}}, TypeError, "datetime or a numpy.datetime64"),
    ],
)
def test_hull_white_rejects_bad_inputs(args, options, error, match, hull_white):
    with pytest.raises(error, match=match):
        hull_white(hull_white_market(paths=10), *args, **options)


# --- Hull-White with a piecewise volatility -------------------------------------------------

# 0.020 up to 0.5, 0.005 up to 2, 0.015 up to 4, then 0.010: steps that end
# on a knot, cross one or several, and stay within one.
PIECEWISE = ([0.5, 2.0, 4.0], [0.020, 0.005, 0.015, 0.010])
PIECEWISE_STEPS = [0.3, 0.5, 1.0, 3.0, 4.5, 4.5, 10.0]


def within(samples, expected, k):
    se = samples.std(ddof=1) / math.sqrt(samples.size)
    assert abs(samples.mean() - expected) <= k * se, (samples.mean(), expected, se)


def u_of(a, v):
    return v if a == 0.0 else -math.expm1(-a * v) / a


def over_pieces(vol, s, e, integrand):
    """The integral over [s, e] of sigma(w)^2 integrand(w), by Gauss-Legendre on each piece."""
    times, vols = vol
    edges = [s, *[t for t in times if s < t < e], e]
    nodes, weights = np.polynomial.legendre.leggauss(40)
    total = 0.0
    for lo, hi in zip(edges, edges[1:]):
        sigma = vols[sum(t <= lo for t in times)]
        w = lo + (hi - lo) * (nodes + 1.0) / 2.0
        total += sigma**2 * (hi - lo) / 2.0 * float(np.dot(weights, integrand(w)))
    return total


def piecewise_drift(a, vol, t):
    """The convexity part of alpha(t): sigma_i^2 (u(t - s_i)^2 - u(t - e_i)^2) / 2 over the pieces before t."""
    times, vols = vol
    starts, ends = [0.0, *times], [*times, math.inf]
    return sum(0.5 * v * v * (u_of(a, t - lo) ** 2 - u_of(a, t - min(hi, t)) ** 2)
               for v, lo, hi in zip(vols, starts, ends) if lo < t)


@pytest.mark.parametrize("a", [0.1, 0.0])
def test_piecewise_volatility_keeps_the_fit_to_the_curve(a, hull_white):
    data = hull_white_market()
    state = hull_white(data, a, PIECEWISE, bonds={"ZCB": 7.0})
    log_discount = np.zeros(N)
    for x in PIECEWISE_STEPS:
        log_discount += np.log(state.advance(x))
        within(np.exp(log_discount), discount_factor(data, x), 3.0)
        within(state.get_value("r"), forward_rate(x) + piecewise_drift(a, PIECEWISE, x), 3.0)
        if x <= 7.0:
            within(np.exp(log_discount) * state.get_value("ZCB"), discount_factor(data, 7.0), 3.0)
    # ln D(0, T) is Gaussian with variance V = integral of sigma^2 u(T - w)^2, mean ln P(0, T) - V/2.
    v = over_pieces(PIECEWISE, 0.0, 10.0, lambda w: (-np.expm1(-a * (10.0 - w)) / a if a else 10.0 - w) ** 2)
    within(log_discount, math.log(discount_factor(data, 10.0)) - 0.5 * v, 3.0)
    assert_variance(log_discount, v)


@pytest.mark.parametrize("a", [0.05, 0.0])
@pytest.mark.parametrize("kind", ["payer", "receiver"])
def test_swaption_on_piecewise_paths_matches_the_closed_form(a, kind):
    from kestrum.calibration import european_swaption, hull_white_swaption_price

    times, vols = PIECEWISE
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(HW_TIMES, HW_RATES)}, PRICING,
                           mc={"PATHS": 100_000, "SEED": 17, "FLAGS": 1},
                           hw={"MEANREV": a, "VOL": vols[0], "VOL_TIMES": times, "VOLS": vols})
    expiry = datetime(2026, 1, 2)
    option = european_swaption(kind, 0.03, expiry, start=expiry, maturity=datetime(2031, 1, 2), frequency=1,
                               day_count="ACT/365F")
    # The swap entered at expiry in bonds priced there, so that no path chooses knowing its own future discount.
    epoch = datetime(1970, 1, 1)
    bonds = {f"P{i}": epoch + timedelta(milliseconds=ms) for i, ms in enumerate(option.payments)}
    amounts = [0.03 * f for f in option.fractions]
    amounts[-1] += 1.0
    sign = 1.0 if kind == "payer" else -1.0
    rows = [(expiry, "option", ">", 1.0, "swap"), (expiry, "swap", "+", sign, "USD")]
    rows += [(expiry, "swap", "+", -sign * c, name) for c, name in zip(amounts, bonds)]
    state = kestrum.HullWhitePaths(data, bonds=bonds, antithetic=True)  # the model from the HW section
    price = kestrum.mc_price(kestrum.timetable(rows), state, data, {})
    pairs = state.stats["PV_VEC"].reshape(-1, 2).mean(axis=1)
    expected = hull_white_swaption_price(option, data)
    assert abs(price - expected) <= 3.0 * pairs.std(ddof=1) / math.sqrt(pairs.size), (price, expected)


class BoxMullerReference(ReferenceHullWhitePaths):
    """The NumPy law drawing its normals as the C++ state does: Box-Muller on
    the stream's 64-bit words, in blocks of 2,048 paths, one row per draw."""

    def _normals(self, rows):
        out = np.empty((rows, self.paths))
        for first in range(0, self.paths, 2048):
            b = min(2048, self.paths - first)
            for row in range(rows):
                words = self._rng.bit_generator.random_raw(2 * ((b + 1) // 2))
                u1 = ((words[0::2] >> np.uint64(12)) + np.uint64(1)).astype(np.float64) / 2.0**52
                u2 = (words[1::2] >> np.uint64(12)).astype(np.float64) / 2.0**52
                radius = np.sqrt(-2.0 * np.log(u1))
                pairs = np.column_stack([radius * np.cos(2.0 * np.pi * u2), radius * np.sin(2.0 * np.pi * u2)])
                out[row, first:first + b] = pairs.ravel()[:b]
        return out


@pytest.mark.parametrize("a", [0.1, 0.0])
@pytest.mark.parametrize("vol", [PIECEWISE, 0.012], ids=["piecewise", "constant"])
def test_native_and_reference_paths_are_the_same(a, vol):
    data = hull_white_market(paths=4099, seed=23)  # two full blocks and an odd remainder
    native = kestrum.HullWhitePaths(data, a, vol, bonds={"ZCB": 7.0})
    reference = BoxMullerReference(data, a, vol, bonds={"ZCB": 7.0})
    for x in PIECEWISE_STEPS[:-1]:
        np.testing.assert_allclose(native.advance(x), reference.advance(x), rtol=1e-12, atol=0.0)
        np.testing.assert_allclose(native.get_value("r"), reference.get_value("r"), rtol=0.0, atol=1e-14)
        np.testing.assert_allclose(native.get_value("ZCB"), reference.get_value("ZCB"), rtol=1e-12, atol=0.0)


@pytest.mark.parametrize("a", [0.1, 0.0])
def test_a_constant_as_pieces_is_the_constant(a, hull_white):
    def run(vol):
        state = hull_white(hull_white_market(paths=1001), a, vol, bonds={"ZCB": 7.0})
        out = []
        for x in PIECEWISE_STEPS[:-1]:
            out += [np.atleast_1d(state.advance(x)), state.get_value("r"), state.get_value("ZCB")]
        return np.concatenate(out)

    constant = run(0.013)
    np.testing.assert_array_equal(run(([], [0.013])), constant)
    np.testing.assert_allclose(run(([0.5, 2.0, 4.0], [0.013] * 4)), constant, rtol=0.0, atol=1e-15)


def test_the_model_is_read_from_the_hw_section(hull_white):
    from kestrum.calibration import HullWhiteFit

    fit = HullWhiteFit(0.05, 0.02, tuple(PIECEWISE[0]), tuple(PIECEWISE[1]), np.empty(0), np.empty(0), 0)
    market = hull_white_market(paths=500)
    cases = [
        (fit.with_hw(market), (0.05, PIECEWISE)),
        ({**market, "HW": {"MEANREV": 0.02, "VOL": 0.01}}, (0.02, 0.01)),
    ]
    for data, args in cases:
        read, given = hull_white(data, bonds={"ZCB": 7.0}), hull_white(data, *args, bonds={"ZCB": 7.0})
        assert (read.mean_reversion, read.vol, read.vol_times, read.vols) == \
            (given.mean_reversion, given.vol, given.vol_times, given.vols)
        for x in (0.3, 2.5, 6.0):
            np.testing.assert_array_equal(read.advance(x), given.advance(x))
            np.testing.assert_array_equal(read.get_value("ZCB"), given.get_value("ZCB"))
    assert (given.vol, given.vol_times, given.vols) == (0.01, (), (0.01,))
    assert hull_white(cases[0][0], 0.0).mean_reversion == 0.0  # an argument given wins over the section


@pytest.mark.parametrize(
    "args, hw, error, match",
    [
        ((0.1, ([1.0], [0.01])), None, ValueError, r"vols needs one value more than vol times .* got 1 for 1 times"),
        ((0.1, ([1.0, 0.5], [0.01] * 3)), None, ValueError, r"vol times must be above 0 and rise strictly"),
        ((0.1, ([0.0], [0.01] * 2)), None, ValueError, r"vol times must be above 0"),
        ((0.1, ([math.inf], [0.01] * 2)), None, ValueError, "vol times must be finite"),
        ((0.1, ([1.0], [0.01, -0.01])), None, ValueError, r"vols must not be negative, got \[0.01, -0.01\]"),
        ((0.1, ([1.0], [0.01, math.nan])), None, ValueError, "vols must be finite"),
        ((0.1, (1.0, [0.01])), None, TypeError, "vol times must be a sequence of numbers, not float"),
        ((0.1, ([1.0], [0.01, 0.02], [3.0])), None, ValueError, r"vol must be a number or a \(times, vols\) pair"),
        ((0.1, "0.01"), None, TypeError, "vol must be a number, not str"),
        ((0.1,), None, ValueError, "no vol: pass vol= or give the dataset an HW section"),
        ((), None, ValueError, "no mean_reversion: pass mean_reversion= or give the dataset an HW section"),
        ((), {"VOL": 0.01}, ValueError, "HW section has no MEANREV"),
        ((), {"MEANREV": -0.1, "VOL": 0.01}, ValueError, "HW MEANREV must not be negative"),
        ((0.1,), {"MEANREV": 0.1}, ValueError, r"HW section has no VOL \(nor VOL_TIMES and VOLS\)"),
        ((0.1,), {"VOL": -0.01}, ValueError, "HW VOL must not be negative"),
        ((0.1,), {"VOL": 0.01, "VOLS": [0.01]}, ValueError, "has VOLS without VOL_TIMES"),
        ((0.1,), {"VOL": 0.01, "VOL_TIMES": [1.0], "VOLS": [0.01]}, ValueError,
         "HW VOLS needs one value more than HW VOL_TIMES"),
        ((0.1,), {"VOL": 0.01, "VOL_TIMES": [2.0, 1.0], "VOLS": [0.01] * 3}, ValueError,
         "HW VOL_TIMES must be above 0 and rise strictly"),
    ],
)
def test_bad_volatilities_are_named(args, hw, error, match, hull_white):
    data = hull_white_market(paths=10)
    if hw is not None:
        data = {**data, "HW": hw}
    with pytest.raises(error, match=match):
        hull_white(data, *args)


def test_docstring_examples():
    import doctest

    assert doctest.testmod(kestrum.paths).failed == 0
