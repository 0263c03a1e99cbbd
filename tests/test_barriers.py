"""Digital, barrier and touch options on the Black-Scholes grid against the
closed forms (Black-Scholes digitals, Reiner-Rubinstein barriers and
touches with rebates), QuantLib's Monte Carlo on discretely monitored
barriers and its analytic double barriers, and a quadrature of the
discretely monitored barrier written here; the grids grid_settings
proposes, with their nodes on the levels."""

from __future__ import annotations

import doctest
import importlib
import math
import warnings
from datetime import datetime, timedelta
from statistics import NormalDist

import numpy as np
import pytest

import kestrum
from kestrum import contracts
from kestrum.market import barrier_node_offset, lattice_shift

N = NormalDist().cdf
PRICING = datetime(2025, 1, 2)
RATE, DIVIDEND, VOL, SPOT = 0.03, 0.01, 0.25, 100.0
YEAR = PRICING + timedelta(days=365)


def dataset(fd):
    market = {"USD": kestrum.zero_curve([0.0, 40.0], [RATE, RATE]),
              "SPX": kestrum.forward_curve([0.0, 40.0], [SPOT, SPOT * math.exp((RATE - DIVIDEND) * 40.0)])}
    return kestrum.dataset("USD", market, PRICING, fd=fd, bs={"ASSET": "SPX", "VOL": VOL})


def grid(years, refine=1, **placed):
    return dataset(kestrum.grid_settings(years, VOL, RATE - DIVIDEND, spot=SPOT, refine=refine, **placed))


def price(batch, data):
    return kestrum.fd_blackscholes_price(batch, None, data, {})


# --- closed forms ------------------------------------------------------------------------


def digital(kind, pays, strike, years, payment_strike=None):
    forward, s = SPOT * math.exp((RATE - DIVIDEND) * years), VOL * math.sqrt(years)
    d1 = math.log(forward / strike) / s + s / 2
    sign, discount = (1.0 if kind == "call" else -1.0), math.exp(-RATE * years)
    cash, asset = discount * N(sign * (d1 - s)), discount * forward * N(sign * d1)
    if pays == "gap":
        return sign * (asset - payment_strike * cash)
    return cash if pays == "cash" else asset


def _haug(years, barrier, market=None):
    rate, dividend, vol = market or (RATE, DIVIDEND, VOL)
    b, s = rate - dividend, vol * math.sqrt(years)
    mu = (b - vol * vol / 2) / (vol * vol)
    lam = math.sqrt(mu * mu + 2 * rate / (vol * vol))
    return b, s, mu, lam, (barrier / SPOT)


def touch(up, barrier, years, paid="hit", amount=1.0, market=None):
    """A one-touch of ``amount`` paid at the hit or at expiry (Reiner-Rubinstein);
    ``market`` (rate, dividend yield, volatility) if not the module's."""
    _, s, mu, lam, ratio = _haug(years, barrier, market)
    rate = (market or (RATE,))[0]
    eta = -1.0 if up else 1.0
    if paid == "hit":
        z = math.log(ratio) / s + lam * s
        return amount * (ratio ** (mu + lam) * N(eta * z) + ratio ** (mu - lam) * N(eta * z - 2 * eta * lam * s))
    x2 = -math.log(ratio) / s + (1 + mu) * s
    y2 = math.log(ratio) / s + (1 + mu) * s
    no_touch = N(eta * x2 - eta * s) - ratio ** (2 * mu) * N(eta * y2 - eta * s)
    return amount * math.exp(-rate * years) * (1.0 - no_touch)


def barrier(kind, up, knock, strike, level, years, rebate=0.0, paid=None, market=None):
    """Reiner-Rubinstein (Haug's A to F): a knock-out's rebate at the hit,
    a knock-in's at expiry; a knock-out's at expiry is its rebate-free
    price and the rebate paid at expiry on a touch."""
    if knock == "out" and paid == "expiry":
        return (barrier(kind, up, "out", strike, level, years, market=market)
                + touch(up, level, years, "expiry", rebate, market))
    b, s, mu, lam, ratio = _haug(years, level, market)
    rate = (market or (RATE,))[0]
    phi, eta = (1.0 if kind == "call" else -1.0), (-1.0 if up else 1.0)
    carry, discount = math.exp((b - rate) * years), math.exp(-rate * years)
    x1 = math.log(SPOT / strike) / s + (1 + mu) * s
    x2 = -math.log(ratio) / s + (1 + mu) * s
    y1 = math.log(level * level / (SPOT * strike)) / s + (1 + mu) * s
    y2 = math.log(ratio) / s + (1 + mu) * s
    A = phi * SPOT * carry * N(phi * x1) - phi * strike * discount * N(phi * x1 - phi * s)
    B = phi * SPOT * carry * N(phi * x2) - phi * strike * discount * N(phi * x2 - phi * s)
    C = (phi * SPOT * carry * ratio ** (2 * (mu + 1)) * N(eta * y1)
         - phi * strike * discount * ratio ** (2 * mu) * N(eta * y1 - eta * s))
    D = (phi * SPOT * carry * ratio ** (2 * (mu + 1)) * N(eta * y2)
         - phi * strike * discount * ratio ** (2 * mu) * N(eta * y2 - eta * s))
    E = rebate * discount * (N(eta * x2 - eta * s) - ratio ** (2 * mu) * N(eta * y2 - eta * s))
    F = touch(up, level, years, "hit", rebate, market)
    above = strike > level
    return {
        ("call", False, "in"): (C + E) if above else (A - B + D + E),
        ("call", False, "out"): (A - C + F) if above else (B - D + F),
        ("call", True, "in"): (A + E) if above else (B - C + D + E),
        ("call", True, "out"): F if above else (A - B + C - D + F),
        ("put", False, "in"): (B - C + D + E) if above else (A + E),
        ("put", False, "out"): (A - B + C - D + F) if above else F,
        ("put", True, "in"): (A - B + D + E) if above else (C + E),
        ("put", True, "out"): (B - D + F) if above else (A - C + F),
    }[(kind, up, knock)]


_normal = np.frompyfunc(N, 1, 1)


def discretely_monitored(kind, strike, down, up, rebate, times, nodes=12, panels=16):
    """A knock-out checked at ``times`` (years, the last the expiry), the
    rebate paid on the date it is knocked out: backward Gauss-Legendre
    quadrature over the log prices inside the barriers, where the values
    are smooth (the strike splits the first integral)."""
    m = RATE - DIVIDEND - VOL * VOL / 2
    reach = 8 * VOL * math.sqrt(times[-1]) + abs(m) * times[-1]
    lo = math.log(down) if down else math.log(SPOT) - reach
    hi = math.log(up) if up else math.log(SPOT) + reach
    x, w = np.polynomial.legendre.leggauss(nodes)
    cuts = [lo, math.log(strike), hi] if lo < math.log(strike) < hi else [lo, hi]
    ys, ws = [], []
    for a, b in zip(cuts, cuts[1:]):
        edges = np.linspace(a, b, panels + 1)
        ys += [(e1 - e0) / 2 * x + (e1 + e0) / 2 for e0, e1 in zip(edges, edges[1:])]
        ws += [(e1 - e0) / 2 * w for e0, e1 in zip(edges, edges[1:])]
    y, wy = np.concatenate(ys), np.concatenate(ws)
    value = np.maximum(np.exp(y) - strike, 0.0) if kind == "call" else np.maximum(strike - np.exp(y), 0.0)

    def back(value, start, dt):
        s = VOL * math.sqrt(dt)
        mean = start + m * dt
        density = np.exp(-0.5 * ((y[None, :] - mean[:, None]) / s) ** 2) / (s * math.sqrt(2 * math.pi))
        outside = 1.0 - (_normal((hi - mean) / s) - _normal((lo - mean) / s))
        return math.exp(-RATE * dt) * (density @ (wy * value) + rebate * outside)

    for k in range(len(times) - 1, 0, -1):
        value = back(value, y, times[k] - times[k - 1])
    return float(back(value, np.array([math.log(SPOT)]), times[0])[0])


def test_the_closed_forms_are_quantlibs(evaluation_date):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(2, 1, 2025)
    evaluation_date(today)
    process = _ql_process(ql, today)
    for kind, up, knock, strike, level in [("call", True, "out", 95.0, 115.0), ("call", False, "in", 105.0, 85.0),
                                           ("put", True, "in", 120.0, 115.0), ("put", False, "out", 80.0, 85.0)]:
        kinds = {(True, "in"): ql.Barrier.UpIn, (True, "out"): ql.Barrier.UpOut, (False, "in"): ql.Barrier.DownIn,
                 (False, "out"): ql.Barrier.DownOut}
        option = ql.BarrierOption(kinds[(up, knock)], level, 3.0, ql.PlainVanillaPayoff(
            ql.Option.Call if kind == "call" else ql.Option.Put, strike), ql.EuropeanExercise(today + 365))
        option.setPricingEngine(ql.AnalyticBarrierEngine(process))
        assert barrier(kind, up, knock, strike, level, 1.0, 3.0) == pytest.approx(option.NPV(), abs=1e-12)
    for up, paid in [(True, "hit"), (False, "expiry")]:
        option = ql.VanillaOption(ql.CashOrNothingPayoff(ql.Option.Call if up else ql.Option.Put, 110.0 if up else 90.0,
                                                         1.0), ql.AmericanExercise(today, today + 365, paid == "expiry"))
        option.setPricingEngine(ql.AnalyticDigitalAmericanEngine(process))
        assert touch(up, 110.0 if up else 90.0, 1.0, paid) == pytest.approx(option.NPV(), abs=1e-12)


def _ql_process(ql, today):
    def flat(rate):
        return ql.YieldTermStructureHandle(ql.FlatForward(today, rate, ql.Actual365Fixed(), ql.Continuous))

    volatility = ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(), VOL,
                                                                    ql.Actual365Fixed()))
    return ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(SPOT)), flat(DIVIDEND), flat(RATE), volatility)


# --- digitals ----------------------------------------------------------------------------

DIGITALS = [
    # days, strike, kind, pays, payment strike
    (7, 100.05, "call", "cash", None),
    (7, 100.05, "put", "asset", None),
    (7, 100.05, "call", "gap", 99.0),
    (365, 110.0, "put", "cash", None),
    (365, 110.0, "call", "asset", None),
    (365, 93.0, "put", "gap", 90.0),
]


@pytest.mark.parametrize("days, strike, kind, pays, payment_strike", DIGITALS)
def test_digitals_on_a_node_converge_at_second_order(days, strike, kind, pays, payment_strike):
    """With a node on the strike (grid_settings' levels) the indicator's
    half there is its cell's mean: cash digitals within 1e-5, and the
    asset and gap digitals within the 1e-5 of the spot the vanilla part
    is sized for; each error falls by about 4 with twice the nodes and
    half the step."""
    years, expiry = days / 365, PRICING + timedelta(days=days)
    option = contracts.digital_option(kind, "SPX", "USD", strike, expiry, pays=pays, payment_strike=payment_strike)
    exact = digital(kind, pays, strike, years, payment_strike)
    errors = [price(option, grid(years, refine, levels=[strike])) - exact for refine in (1, 2)]
    assert abs(errors[0]) < (1e-5 if pays == "cash" else 1.1e-5 * max(SPOT, strike))
    assert abs(errors[0] / errors[1]) > 3.5


def test_a_digital_given_its_grid_converges_wherever_the_strike_falls():
    """Given the grid, the node nearest the strike holds the share of its
    cell above it: within 1e-5 wherever the strike falls between the
    nodes of grid_settings' grids, where the half on the strike itself is
    off by up to the probability of a node's cell."""
    strike, expiry = 100.05, PRICING + timedelta(days=7)
    exact = digital("call", "cash", strike, 7 / 365)
    shares, without = [], []
    for refine in (1, 2, 3, 4):
        data = grid(7 / 365, refine)
        given = contracts.digital_option("call", "SPX", "USD", strike, expiry, grid=data)
        assert price(given, data) == pytest.approx(exact, abs=1e-5)
        without.append(abs(price(contracts.digital_option("call", "SPX", "USD", strike, expiry), data) - exact))
        dx = data["FD"]["MAX_X"] / data["FD"]["N_X"]
        shares.append(math.log(strike / SPOT) / dx % 1.0)
    assert max(without) > 1e-3 and len({round(share, 2) for share in shares}) == 4


# --- continuously monitored barriers -----------------------------------------------------

CONTINUOUS = [
    # name, builder arguments, closed form
    ("up-and-out call", dict(kind="call", strike=100.0, up=120.0),
     lambda: barrier("call", True, "out", 100.0, 120.0, 1.0)),
    ("up-and-in call, rebate", dict(kind="call", strike=100.0, up=120.0, knock="in", rebate=1.5),
     lambda: barrier("call", True, "in", 100.0, 120.0, 1.0, 1.5)),
    ("down-and-out put, rebate at the hit", dict(kind="put", strike=100.0, down=85.0, rebate=2.0),
     lambda: barrier("put", False, "out", 100.0, 85.0, 1.0, 2.0)),
    ("down-and-out call, rebate at expiry", dict(kind="call", strike=100.0, down=90.0, rebate=2.0,
                                                 rebate_paid="expiry"),
     lambda: barrier("call", False, "out", 100.0, 90.0, 1.0, 2.0, "expiry")),
    ("down-and-in put, rebate", dict(kind="put", strike=105.0, down=90.0, knock="in", rebate=1.0),
     lambda: barrier("put", False, "in", 105.0, 90.0, 1.0, 1.0)),
    ("up-and-out put", dict(kind="put", strike=105.0, up=115.0),
     lambda: barrier("put", True, "out", 105.0, 115.0, 1.0)),
]

TOUCHES = [
    ("one-touch up, at the hit", dict(kind="one-touch", up=110.0, amount=10.0), lambda: touch(True, 110.0, 1.0, "hit", 10.0)),
    ("one-touch down, at expiry", dict(kind="one-touch", down=90.0, amount=10.0, paid="expiry"),
     lambda: touch(False, 90.0, 1.0, "expiry", 10.0)),
    ("no-touch up", dict(kind="no-touch", up=115.0, amount=10.0),
     lambda: 10.0 * math.exp(-RATE) - touch(True, 115.0, 1.0, "expiry", 10.0)),
]


def _continuous(arguments, refine=1):
    levels = [arguments[side] for side in ("up", "down") if side in arguments]
    data = grid(1.0, refine, barriers=levels)
    if arguments["kind"] in ("one-touch", "no-touch"):
        return data, contracts.touch_option(asset="SPX", base="USD", expiry=YEAR, grid=data, **arguments)
    return data, contracts.barrier_option(asset="SPX", base="USD", expiry=YEAR, grid=data, **arguments)


@pytest.mark.parametrize("name, arguments, exact", CONTINUOUS + TOUCHES, ids=[c[0] for c in CONTINUOUS + TOUCHES])
def test_continuous_barriers_within_1e_4_of_the_closed_forms(name, arguments, exact):
    data, option = _continuous(arguments)
    assert price(option, data) == pytest.approx(exact(), abs=1e-4)


@pytest.mark.parametrize("name, arguments, exact", [CONTINUOUS[i] for i in (0, 2, 4)],
                         ids=[CONTINUOUS[i][0] for i in (0, 2, 4)])
def test_continuous_barriers_error_falls_by_3_with_half_the_spacing_and_step(name, arguments, exact):
    errors = []
    for refine in (1, 2):
        data, option = _continuous(arguments, refine)
        errors.append(price(option, data) - exact())
    assert abs(errors[0] / errors[1]) > 3.0


def test_a_barrier_checked_on_its_own_node_acts_the_lattice_shift_beyond_it():
    """Checked at every step from the node on the barrier itself, a
    one-touch acts as the closed form's lattice_shift(vol^2 dt / dx^2)
    spacings beyond the barrier, far from the barrier's own."""
    fd = {"N_X": 400, "MAX_X": 400 * math.log(1.1) / 20, "TIMESTEP": 1 / 365}
    data = dataset(fd)
    dx = fd["MAX_X"] / fd["N_X"]
    shift = lattice_shift(VOL * VOL * int(fd["TIMESTEP"] * 3.1536e10) / 3.1536e10 / dx ** 2)
    assert barrier_node_offset(fd, VOL) == pytest.approx(shift * dx, rel=1e-12) and shift > 0.9
    # The rows of a continuous barrier, on the grid's own times, knocking out from the node on 110 on.
    times = contracts.american_exercise_dates(YEAR, PRICING, fd["TIMESTEP"])
    option = contracts.touch_option("one-touch", "SPX", "USD", YEAR, up=110.0 * math.exp(-dx / 2), monitoring=times)
    assert price(option, data) == pytest.approx(touch(True, 110.0 * math.exp(shift * dx), 1.0), abs=2e-5)
    assert abs(price(option, data) - touch(True, 110.0, 1.0)) > 1e-2


def test_the_contract_builders_pages_continuous_barrier_is_reiner_rubinsteins():
    """The page's up-and-out call (rates 3 %, no dividend, 20 %) prints 1.528360 on its grid."""
    assert barrier("call", True, "out", 100.0, 120.0, 1.0, 1.0, market=(0.03, 0.0, 0.2)) == pytest.approx(
        1.528419, abs=5e-7)


# --- discretely monitored barriers -------------------------------------------------------


def _ql_discrete(ql, today, kind, up, knock, strike, level, rebate, dates):
    kinds = {(True, "in"): ql.Barrier.UpIn, (True, "out"): ql.Barrier.UpOut, (False, "in"): ql.Barrier.DownIn,
             (False, "out"): ql.Barrier.DownOut}
    option = ql.BarrierOption(kinds[(up, knock)], level, rebate, ql.PlainVanillaPayoff(
        ql.Option.Call if kind == "call" else ql.Option.Put, strike), ql.EuropeanExercise(today + 365))
    # Unbiased: checked on the time grid's dates alone, evenly spaced to the expiry.
    option.setPricingEngine(ql.MCLDBarrierEngine(_ql_process(ql, today), timeSteps=dates, brownianBridge=True,
                                                 requiredSamples=2**20, isBiased=True, seed=42))
    return option.NPV()


@pytest.mark.parametrize("kind, up, knock, strike, level, rebate", [
    ("call", True, "out", 100.0, 120.0, 0.0),
    ("put", False, "out", 100.0, 85.0, 2.0),
    ("call", True, "in", 100.0, 120.0, 1.0),
    ("put", False, "in", 105.0, 90.0, 0.0),
])
def test_quarterly_barriers_within_1e_3_of_quantlibs_monte_carlo(evaluation_date, kind, up, knock, strike, level,
                                                                  rebate):
    """QuantLib's quasi Monte Carlo checks the barrier on the dates of its
    time grid, quarterly here; with 2^20 paths it is within 2e-4 of the
    quadrature on these four dates, and the grid within 5e-4."""
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(2, 1, 2025)
    evaluation_date(today)
    dates = [PRICING + timedelta(days=365 * k / 4) for k in range(1, 5)]
    option = contracts.barrier_option(kind, "SPX", "USD", strike, YEAR, knock=knock, rebate=rebate, monitoring=dates,
                                      **{("up" if up else "down"): level})
    ours = price(option, grid(1.0, levels=[level]))
    assert ours == pytest.approx(_ql_discrete(ql, today, kind, up, knock, strike, level, rebate, 4), abs=1e-3)
    if knock == "out":
        times = [k / 4 for k in range(1, 5)]
        exact = discretely_monitored(kind, strike, None if up else level, level if up else None, rebate, times)
        assert ours == pytest.approx(exact, abs=5e-4)


@pytest.mark.parametrize("kind, strike, down, up, rebate, levels_only", [
    ("call", 100.0, None, 120.0, 0.0, True),
    ("call", 100.0, 90.0, None, 1.0, True),
    ("call", 100.0, 80.0, 125.0, 0.0, True),
    ("put", 100.0, 85.0, 120.0, 0.5, False),
])
def test_barriers_checked_every_five_days_match_the_quadrature(kind, strike, down, up, rebate, levels_only):
    """73 checks: on nodes (80 and 125 lie as many spacings from 100), or
    given the grid where the levels cannot both be on nodes."""
    dates = [PRICING + timedelta(days=5 * k) for k in range(1, 74)]
    exact = discretely_monitored(kind, strike, down, up, rebate, [5 * k / 365 for k in range(1, 74)])
    data = grid(1.0, levels=[level for level in (down, up) if level])
    option = contracts.barrier_option(kind, "SPX", "USD", strike, YEAR, up=up, down=down, rebate=rebate,
                                      monitoring=dates, grid=None if levels_only else data)
    assert price(option, data) == pytest.approx(exact, abs=1e-3)


@pytest.mark.parametrize("kind, knock, down, up, strike", [
    ("call", "out", 80.0, 130.0, 100.0),
    ("put", "out", 85.0, 120.0, 105.0),
    ("call", "in", 80.0, 130.0, 100.0),
])
def test_continuous_double_barriers_match_quantlibs_analytic_engine(evaluation_date, kind, knock, down, up, strike):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(2, 1, 2025)
    evaluation_date(today)
    option = ql.DoubleBarrierOption(ql.DoubleBarrier.KnockIn if knock == "in" else ql.DoubleBarrier.KnockOut, down, up,
                                    0.0, ql.PlainVanillaPayoff(ql.Option.Call if kind == "call" else ql.Option.Put,
                                                               strike), ql.EuropeanExercise(today + 365))
    option.setPricingEngine(ql.AnalyticDoubleBarrierEngine(_ql_process(ql, today)))
    data, ours = _continuous(dict(kind=kind, knock=knock, down=down, up=up, strike=strike))
    assert price(ours, data) == pytest.approx(option.NPV(), abs=3e-4)


def test_a_double_no_touch_is_the_amount_less_the_double_one_touch_at_expiry():
    dates = [PRICING + timedelta(days=30 * k) for k in range(1, 13)]
    data = grid(1.0, levels=[80.0, 125.0])
    no_touch, one_touch = (price(contracts.touch_option(kind, "SPX", "USD", dates[-1], up=125.0, down=80.0,
                                                        amount=10.0, paid="expiry", monitoring=dates), data)
                           for kind in ("no-touch", "one-touch"))
    # Apart, by the steps' stand-ins for the discount factor (Crank-Nicolson's and the damped steps').
    assert no_touch + one_touch == pytest.approx(10.0 * math.exp(-RATE * 360 / 365), abs=1e-6)
    assert 0.5 < one_touch < 9.5


# --- books -------------------------------------------------------------------------------


def test_books_price_as_their_single_builders():
    dates = [PRICING + timedelta(days=91 * k) for k in range(1, 5)]
    data = grid(1.0, levels=[120.0])
    books = {
        "digitals": (contracts.digital_options(
            kind=["call", "put", "call"], asset="SPX", base="USD", strike=[100.0, 95.0, 105.0], expiry=YEAR,
            pays=["cash", "asset", "gap"], payment_strike=[None, None, 100.0], amount=[10.0, 1.0, 1.0],
            ids=["cash", "asset", "gap"]),
            [contracts.digital_option("call", "SPX", "USD", 100.0, YEAR, amount=10.0),
             contracts.digital_option("put", "SPX", "USD", 95.0, YEAR, pays="asset"),
             contracts.digital_option("call", "SPX", "USD", 105.0, YEAR, pays="gap", payment_strike=100.0)]),
        "barriers": (contracts.barrier_options(
            {"kind": ["call", "put"], "strike": [100.0, 110.0], "up": [120.0, 120.0], "down": [None, 80.0],
             "knock": ["out", "in"], "rebate": [1.0, 0.5]}, asset="SPX", base="USD", expiry=YEAR,
            monitoring=dates),
            [contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0, rebate=1.0, monitoring=dates),
             contracts.barrier_option("put", "SPX", "USD", 110.0, YEAR, up=120.0, down=80.0, knock="in", rebate=0.5,
                                      monitoring=dates)]),
        "touches": (contracts.touch_options(
            kind=["one-touch", "no-touch"], asset="SPX", base="USD", expiry=dates[-1], up=120.0,
            paid=["expiry", "hit"], monitoring=[dates, dates[1:]]),
            [contracts.touch_option("one-touch", "SPX", "USD", dates[-1], up=120.0, paid="expiry", monitoring=dates),
             contracts.touch_option("no-touch", "SPX", "USD", dates[-1], up=120.0, monitoring=dates[1:])]),
    }
    for book, singles in books.values():
        prices = kestrum.book.price(book, data, model="blackscholes")["price"].to_pylist()
        assert prices == [price(single, data) for single in singles]


# --- grid settings -----------------------------------------------------------------------


def test_grid_settings_put_nodes_on_levels_and_continuous_barriers():
    fd = kestrum.grid_settings(1.0, VOL, 0.02, spot=SPOT, levels=[110.0])
    plain = kestrum.grid_settings(1.0, VOL, 0.02)
    dx = fd["MAX_X"] / fd["N_X"]
    assert math.log(1.1) / dx == pytest.approx(round(math.log(1.1) / dx), abs=1e-9)
    assert dx <= plain["MAX_X"] / plain["N_X"] and fd["MAX_X"] >= plain["MAX_X"]
    # Levels whose logs are commensurate all land on nodes; one at the spot is always on one.
    fd = kestrum.grid_settings(1.0, VOL, 0.02, spot=SPOT, levels=[80.0, 125.0, 100.0], refine=2)
    dx = fd["MAX_X"] / fd["N_X"]
    assert [math.log(level / SPOT) / dx % 1.0 for level in (80.0, 125.0)] == pytest.approx([0.0, 0.0], abs=1e-9)
    fd = kestrum.grid_settings(1.0, VOL, 0.02, spot=SPOT, barriers=[120.0, 85.0])
    dx, shift = fd["MAX_X"] / fd["N_X"], barrier_node_offset(fd, VOL)
    assert (math.log(1.2) - shift) / dx == pytest.approx(round((math.log(1.2) - shift) / dx), abs=1e-5)
    assert abs((math.log(0.85) + shift) / dx - round((math.log(0.85) + shift) / dx)) < 0.05
    assert VOL * VOL * int(fd["TIMESTEP"] * 3.1536e10) / 3.1536e10 / dx ** 2 == pytest.approx(1.0, rel=1e-5)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(levels=[110.0]), ValueError, "spot is None; nodes on levels need today's price"),
    (dict(spot=100.0, levels=[-1.0]), ValueError, "levels[0] is -1.0; a level must be a finite price above 0"),
    (dict(spot=100.0, barriers=[math.nan]), ValueError, "barriers[0] is nan"),
    (dict(spot=100.0, levels=[110.0], mean_reversion=0.05), ValueError, "the Hull-White grid takes neither"),
    (dict(refine=0), ValueError, "refine is 0; it must be a whole number from 1"),
])
def test_grid_settings_refuse_levels_they_cannot_place(kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace("[", r"\[")):
        kestrum.grid_settings(1.0, VOL, 0.02, **kwargs)


def test_a_continuous_barrier_off_its_node_is_warned_of():
    fd = kestrum.grid_settings(1.0, VOL, 0.02)
    data = dataset(fd)
    # Its node would fall midway between two of the grid's.
    up = SPOT * math.exp((50.5 * fd["MAX_X"] / fd["N_X"]) + barrier_node_offset(fd, VOL))
    with pytest.warns(UserWarning, match="needs a node at .*grid_settings"):
        contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=up, grid=data)
    placed = grid(1.0, barriers=[120.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0, grid=placed)


# --- arguments ---------------------------------------------------------------------------

DATES = [PRICING + timedelta(days=180), YEAR]


@pytest.mark.parametrize("build, error, message", [
    (lambda: contracts.digital_option("call", "SPX", "USD", 100.0, YEAR, pays="bond"), ValueError,
     "pays must be 'cash' or 'asset' or 'gap', got 'bond'"),
    (lambda: contracts.digital_option("call", "SPX", "USD", 100.0, YEAR, pays="gap"), TypeError,
     "payment_strike is missing"),
    (lambda: contracts.digital_option("call", "SPX", "USD", 100.0, YEAR, payment_strike=90.0), TypeError,
     "payment_strike is for pays='gap' only"),
    (lambda: contracts.digital_option("call", "SPX", "SPX", 100.0, YEAR), ValueError,
     "the asset and the base are both 'SPX'"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, monitoring=DATES), TypeError,
     "give up= or down= (or both)"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=90.0, down=95.0, monitoring=DATES),
     ValueError, "down (95.0) must be below up (90.0)"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0), TypeError,
     "grid is missing: a continuously monitored barrier is checked at every step"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, DATES[0], up=120.0, monitoring=DATES),
     ValueError, "is after the expiry"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0, monitoring=DATES[::-1]),
     ValueError, "monitoring must be strictly increasing"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0, monitoring="daily"),
     ValueError, "monitoring must be 'continuous' or a sequence of dates"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0, knock="in", rebate=1.0,
                                      rebate_paid="hit", monitoring=DATES), ValueError,
     "a knock-in's rebate is paid at expiry"),
    (lambda: contracts.barrier_option("call", "SPX", "USD", 100.0, YEAR, up=120.0, grid={"FD": {}}), ValueError,
     "grid must be a Black-Scholes dataset"),
    (lambda: contracts.touch_option("two-touch", "SPX", "USD", YEAR, up=120.0), ValueError,
     "kind must be 'one-touch' or 'no-touch'"),
    (lambda: contracts.barrier_options(kind="call", asset="SPX", base="USD", strike=100.0, expiry=YEAR,
                                       up=[120.0, 90.0], down=[None, 95.0], monitoring=DATES), ValueError,
     "contract 1: down (95.0) must be below up (90.0)"),
    (lambda: contracts.barrier_options(kind="call", asset="SPX", base="USD", strike=[100.0, -1.0], expiry=YEAR,
                                       up=120.0, monitoring=DATES), ValueError, "strike[1] must be positive"),
    (lambda: contracts.touch_options(kind="one-touch", asset="SPX", base="USD", expiry=YEAR, up=[120.0, 130.0],
                                     monitoring=[DATES]), ValueError,
     "monitoring lists the dates of 1 contracts for a book of 2"),
])
def test_arguments_are_checked(build, error, message):
    with pytest.raises(error) as raised:
        build()
    assert message in str(raised.value)


def test_examples_in_the_docstrings_run():
    assert doctest.testmod(importlib.import_module("kestrum.contracts._barriers")).failed == 0
