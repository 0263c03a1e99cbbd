"""kestrum.risk: bumped sensitivities of books and greeks read from the grid,
against closed forms, QuantLib's engines and Monte Carlo's own error."""

import math
from datetime import datetime, timedelta
from statistics import NormalDist

import numpy as np
import pyarrow as pa
import pytest

import kestrum
from kestrum import contracts, risk
from kestrum.market import to_millis

TODAY = datetime(2025, 1, 2)
RATE, SPOT, STRIKE, VOL = 0.03, 100.0, 100.0, 0.2
EXPIRY = TODAY + timedelta(days=365)
N = NormalDist()


def market(rate=RATE, spot=SPOT, **sections):
    """A flat base curve, and SPX's forward growing at the rate (no dividends)."""
    assets = {"USD": kestrum.zero_curve([0.5, 10.0], [rate, rate]),
              "SPX": kestrum.forward_curve([0.0, 10.0], [spot, spot * math.exp(10 * rate)])}
    return kestrum.dataset("USD", assets, TODAY, **sections)


def grid(n_x, steps_per_year, vol=VOL):
    return market(fd={"N_X": n_x, "MAX_X": 1.5, "TIMESTEP": 1 / steps_per_year}, bs={"ASSET": "SPX", "VOL": vol})


def figures(table, contract=None):
    """{(measure, factor): value} of one contract's rows (every row when None)."""
    rows = table.to_pylist()
    assert all(row["error"] is None for row in rows), [row["error"] for row in rows if row["error"]]
    return {(r["measure"], r["factor"]): r["value"] for r in rows if contract is None or r["contract"] == contract}


def black_scholes_put(spot, tau, rate=RATE, vol=VOL, strike=STRIKE):
    """Price and greeks of a European put, theta per year at a fixed spot."""
    d1 = (math.log(spot / strike) + (rate + 0.5 * vol * vol) * tau) / (vol * math.sqrt(tau))
    d2 = d1 - vol * math.sqrt(tau)
    k = strike * math.exp(-rate * tau)
    density = math.exp(-0.5 * d1 * d1) / math.sqrt(2 * math.pi)
    return {
        "price": k * N.cdf(-d2) - spot * N.cdf(-d1),
        "delta": N.cdf(d1) - 1.0,
        "gamma": density / (spot * vol * math.sqrt(tau)),
        "vega": spot * density * math.sqrt(tau),
        "theta": -spot * density * vol / (2 * math.sqrt(tau)) + rate * k * N.cdf(-d2),
        "rho": -tau * k * N.cdf(-d2),
    }


# --- a European put on the Black-Scholes grid against the formulas ------------------------


def test_european_put_greeks_converge_to_the_formulas():
    put = contracts.european_option("put", "SPX", "USD", STRIKE, EXPIRY)
    exact = black_scholes_put(SPOT, 1.0)
    day = 1 / 365
    # Theta holds the curves in calendar time: a day on, the spot is the
    # forward for that day and the option has a day less to run.
    next_day = black_scholes_put(SPOT * math.exp(RATE * day), 1.0 - day)["price"] - exact["price"]
    expected = {"delta": exact["delta"], "gamma": exact["gamma"], "vega": exact["vega"], "theta": next_day,
                "dv01": exact["rho"] * 1e-4}
    errors = []
    for n_x, steps in ((100, 50), (400, 365)):
        got = figures(risk.sensitivities(put, grid(n_x, steps), model="blackscholes", by=None,
                                         measures=["delta", "gamma", "vega", "theta", "dv01"]))
        assert set(got) == {("delta", "SPX"), ("gamma", "SPX"), ("vega", "BS/VOL"), ("theta", "PRICING_TS"),
                            ("dv01", "USD")}
        errors.append({m: abs(v - expected[m]) / abs(expected[m]) for (m, _), v in got.items()})
    coarse, fine = errors
    # Theta's day moves the spot off the grid's nodes by the forward's drift:
    # its error falls with the spacing, not its square.
    tolerance = {"delta": 2e-5, "gamma": 1e-4, "vega": 1e-4, "theta": 5e-3, "dv01": 2e-5}
    for measure in expected:
        assert fine[measure] < coarse[measure] / 3, measure
        assert fine[measure] < tolerance[measure], measure


def test_grid_greeks_agree_with_the_bumps_and_the_formulas():
    put = contracts.european_option("put", "SPX", "USD", STRIKE, EXPIRY)
    data = grid(400, 365)
    read = risk.grid_greeks(put, data, model="blackscholes")
    bumped = figures(risk.sensitivities(put, data, model="blackscholes", by=None, measures=["delta", "gamma", "theta"]))
    assert read.price == kestrum.fd_blackscholes_price(put, None, data, {})
    assert read.values[400] == read.price and read.state[400] == pytest.approx(SPOT, rel=1e-15)
    # The bumps move the grid by whole nodes, so they read the same values.
    assert read.delta == pytest.approx(bumped["delta", "SPX"], rel=1e-5)
    assert read.gamma == pytest.approx(bumped["gamma", "SPX"], rel=1e-5)
    assert read.theta == pytest.approx(bumped["theta", "PRICING_TS"], rel=3e-3)
    exact = black_scholes_put(SPOT, 1.0)
    # With the forward held, theta gains delta x the forward's drift.
    theta = (exact["theta"] + exact["delta"] * SPOT * RATE) / 365
    assert (read.delta, read.gamma, read.theta) == pytest.approx((exact["delta"], exact["gamma"], theta), rel=2e-4)


# --- an American put against QuantLib's grid ----------------------------------------------


def test_american_put_against_quantlib_finite_differences(evaluation_date):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    evaluation_date(today)
    spot, strike, vol, days, step = 95.0, 100.0, 0.25, 182, 1 / 2000
    data = market(spot=spot, fd={"N_X": 400, "MAX_X": 5 * vol * math.sqrt(days / 365), "TIMESTEP": step},
                  bs={"ASSET": "SPX", "VOL": vol})
    expiry = TODAY + timedelta(days=days)
    put = contracts.american_option("put", "SPX", "USD", strike, expiry, to_millis(TODAY), step)
    bumped = figures(risk.sensitivities(put, data, model="blackscholes", by=None,
                                        measures=["delta", "gamma", "theta"]))
    read = risk.grid_greeks(put, data, model="blackscholes")

    dc = ql.Actual365Fixed()
    flat = [ql.YieldTermStructureHandle(ql.FlatForward(today, r, dc, ql.Continuous)) for r in (0.0, RATE)]
    process = ql.BlackScholesMertonProcess(ql.QuoteHandle(ql.SimpleQuote(spot)), *flat,
                                           ql.BlackVolTermStructureHandle(ql.BlackConstantVol(today, ql.NullCalendar(),
                                                                                              vol, dc)))
    option = ql.VanillaOption(ql.PlainVanillaPayoff(ql.Option.Put, strike), ql.AmericanExercise(today, today + days))
    option.setPricingEngine(ql.FdBlackScholesVanillaEngine(process, 2000, 2001))
    # QuantLib's theta is per year at a fixed spot; ours holds the forward,
    # which gains delta x its drift, and is per day.
    theta = (option.theta() + option.delta() * spot * RATE) / 365
    for got in ((bumped["delta", "SPX"], bumped["gamma", "SPX"], bumped["theta", "PRICING_TS"]),
                (read.delta, read.gamma, read.theta)):
        # Exercise 2,000 times a year rather than at any time: a few 1e-3 of each.
        assert got == pytest.approx((option.delta(), option.gamma(), theta), rel=5e-3)


# --- a fixed-coupon bond's dv01 and key rates against QuantLib --------------------------


NODES = [(3, 0.010), (12, 0.018), (24, 0.024), (60, 0.031), (120, 0.036), (180, 0.039)]


def test_bond_key_rates_against_quantlib_repricing_the_same_bumps(evaluation_date):
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    evaluation_date(today)
    dates = [today + ql.Period(months, ql.Months) for months, _ in NODES]
    times = [(date - today) / 365.0 for date in dates]
    rates = np.array([rate for _, rate in NODES])
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, rates)}, TODAY)
    coupon_dates = [TODAY + timedelta(days=round(182.5 * n)) for n in range(1, 21)]
    bond = contracts.fixed_coupon_bond("USD", 0.04, coupon_dates, 2, notional=100.0)
    got = figures(risk.sensitivities(bond, data, model="fixed", by=None, measures=["dv01", "key_rate"]))

    handle = ql.RelinkableYieldTermStructureHandle()

    def quantlib_price(bumped_rates):
        factors = [math.exp(-r * t) for r, t in zip(bumped_rates, times)]
        handle.linkTo(ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed()))
        return sum(row["quantity"] * handle.discount(ql.Date(row["time"].day, row["time"].month, row["time"].year))
                   for row in bond.to_pylist())

    def central(shift):
        return (quantlib_price(rates + shift) - quantlib_price(rates - shift)) / 2

    expected = {("dv01", "USD"): central(1e-4)}
    # Each node is named by its tenor, however many days its months hold.
    tenors = [f"{months // 12}Y" if months % 12 == 0 else f"{months}M" for months, _ in NODES]
    for k, tenor in enumerate(tenors):
        expected["key_rate", f"USD@{tenor}"] = central(1e-4 * (np.arange(len(rates)) == k))
    assert got == pytest.approx(expected, rel=1e-9)
    ladder = sum(v for (m, _), v in got.items() if m == "key_rate")
    assert ladder == pytest.approx(got["dv01", "USD"], rel=1e-6)


# --- a callable bond and a Bermudan swaption under Hull-White against QuantLib -----------


HW_A, HW_VOL = 0.05, 0.01


def hull_white_data():
    return market(fd={"N_X": 300, "MAX_X": 0.2, "TIMESTEP": 1 / 365}, hw={"MEANREV": HW_A, "VOL": HW_VOL})


@pytest.fixture
def quantlib_hull_white(evaluation_date):
    """(ql, today, price(instrument, engine_of(model)) under bumped rates
    and vol, giving the central dv01 and vega of QuantLib's own engine)."""
    ql = pytest.importorskip("QuantLib")
    today = ql.Date(TODAY.day, TODAY.month, TODAY.year)
    evaluation_date(today)
    handle = ql.RelinkableYieldTermStructureHandle()

    def figures_of(instrument, make_engine):
        def price(shift, sigma):
            handle.linkTo(ql.FlatForward(today, RATE + shift, ql.Actual365Fixed(), ql.Continuous))
            instrument.setPricingEngine(make_engine(ql.HullWhite(handle, HW_A, sigma)))
            return instrument.NPV()

        return {("dv01", "USD"): (price(1e-4, HW_VOL) - price(-1e-4, HW_VOL)) / 2,
                ("vega", "HW/VOL"): (price(0.0, HW_VOL + 1e-4) - price(0.0, HW_VOL - 1e-4)) / 2e-4}

    return ql, today, handle, figures_of


def ql_date(ql, when):
    return ql.Date(when.day, when.month, when.year)


def test_callable_bond_and_bermudan_swaption_against_quantlib_hull_white(quantlib_hull_white):
    ql, today, handle, figures_of = quantlib_hull_white
    data = hull_white_data()
    coupon_dates = [datetime(2025 + (n + 1) // 2, 7 if n % 2 == 0 else 1, 2) for n in range(10)]
    call_dates = coupon_dates[1:9:2]
    callable_ = contracts.callable_bond("USD", 0.05, coupon_dates, 2, call_dates, notional=100.0)
    fixed_dates = [datetime(2025 + n, 1, 2) for n in range(2, 7)]
    exercises = [datetime(2026, 1, 2), *fixed_dates[:3]]
    swaption = contracts.bermudan_swaption("receiver", "USD", 0.03, exercises, fixed_dates, 1, notional=100.0)
    book = pa.concat_tables([pa.Table.from_batches([b]).append_column("contract", pa.array([name] * b.num_rows))
                             for name, b in (("callable", callable_), ("swaption", swaption))])
    table = risk.sensitivities(book, data, model="hullwhite", measures=["vega", "dv01", "key_rate"])
    got = {name: figures(table, name) for name in ("callable", "swaption")}

    schedule = ql.Schedule([ql_date(ql, d) for d in [TODAY, *coupon_dates]], ql.NullCalendar(), ql.Unadjusted)
    calls = ql.CallabilitySchedule()
    for d in call_dates:
        calls.append(ql.Callability(ql.BondPrice(100.0, ql.BondPrice.Clean), ql.Callability.Call, ql_date(ql, d)))
    bond = ql.CallableFixedRateBond(0, 100.0, schedule, [0.05], ql.Thirty360(ql.Thirty360.BondBasis),
                                    ql.Unadjusted, 100.0, today, calls)
    expected_bond = figures_of(bond, lambda model: ql.TreeCallableFixedRateBondEngine(model, 2000))

    index = ql.IborIndex("float", ql.Period(1, ql.Years), 0, ql.USDCurrency(), ql.NullCalendar(), ql.Unadjusted,
                         False, ql.Actual365Fixed(), handle)
    swap_schedule = ql.Schedule([ql_date(ql, d) for d in [exercises[0], *fixed_dates]], ql.NullCalendar(),
                                ql.Unadjusted)
    swap = ql.VanillaSwap(ql.Swap.Receiver, 100.0, swap_schedule, 0.03, ql.Actual365Fixed(), swap_schedule, index,
                          0.0, ql.Actual365Fixed())
    bermudan = ql.Swaption(swap, ql.BermudanExercise([ql_date(ql, d) for d in exercises]))
    expected_swaption = figures_of(bermudan, lambda model: ql.FdHullWhiteSwaptionEngine(model, 400, 300))

    for name, expected in (("callable", expected_bond), ("swaption", expected_swaption)):
        assert {k: got[name][k] for k in expected} == pytest.approx(expected, rel=2e-2), name
        # The nodes' bumps add up to the parallel one exactly; what is left is
        # of third order, and the swaption's exercise, node by node, makes it
        # a few 1e-4.
        ladder = sum(v for (m, _), v in got[name].items() if m == "key_rate")
        assert ladder == pytest.approx(got[name]["dv01", "USD"], rel=1e-3), name


def test_hull_white_grid_greeks_of_a_zero_coupon_bond():
    # At the centre P = A exp(-B x): dP/dx = -B P, d2P/dx2 = B^2 P.
    data = hull_white_data()
    maturity = datetime(2030, 1, 2)
    bond = contracts.zero_coupon_bond("USD", maturity, notional=100.0)
    read = risk.grid_greeks(bond, data, model="hullwhite")
    years = (maturity - TODAY).days / 365
    b = (1 - math.exp(-HW_A * years)) / HW_A
    assert (read.delta, read.gamma) == pytest.approx((-b * read.price, b * b * read.price), rel=1e-4)
    # Theta holds the short rate's deviation: the bumped day re-fits the
    # model to the curve, which gives back the convexity term sigma^2 / 2 V_xx.
    bumped = figures(risk.sensitivities(bond, data, model="hullwhite", by=None, measures=["theta", "dv01"]))
    assert read.theta == pytest.approx((RATE - 0.5 * HW_VOL**2 * b * b) * read.price / 365, rel=1e-4)
    assert read.theta + 0.5 * HW_VOL**2 * read.gamma / 365 == pytest.approx(bumped["theta", "PRICING_TS"], rel=1e-4)
    # A move of the short rate moves the zero rate to T by B / T of it.
    assert read.delta * 1e-4 == pytest.approx(bumped["dv01", "USD"] * b / years, rel=1e-4)


# --- Monte Carlo on common random numbers ----------------------------------------------


def lognormal(seeds=None):
    """A state factory; with ``seeds``, each state draws from the next seed."""
    if seeds is None:
        return lambda data, vol_bump: kestrum.LognormalPaths(data, {"SPX": VOL + vol_bump})
    return lambda data, vol_bump: kestrum.LognormalPaths(data, {"SPX": VOL + vol_bump}, seed=next(seeds))


def test_monte_carlo_delta_and_vega_within_their_errors_and_common_numbers_pay():
    data = market(mc={"PATHS": 20_000, "SEED": 11})
    call = contracts.european_option("call", "SPX", "USD", STRIKE, EXPIRY)
    common = figures(risk.sensitivities(call, data, model="montecarlo", by=None, measures=["delta", "vega"],
                                        state=lognormal()))
    exact = black_scholes_put(SPOT, 1.0)
    for measure, factor, value in (("delta", "SPX", exact["delta"] + 1.0), ("vega", "state/vol", exact["vega"])):
        stderr = common[f"{measure}_stderr", factor]
        assert 0.0 < stderr < 0.02 * abs(value)
        assert abs(common[measure, factor] - value) < 4 * stderr, measure
    independent = figures(risk.sensitivities(call, data, model="montecarlo", by=None, measures=["delta"],
                                             state=lognormal(iter(range(100, 200)))))
    assert independent["delta_stderr", "SPX"] > 10 * common["delta_stderr", "SPX"]


# --- the table: rows, factors, errors -----------------------------------------------------


def test_rows_follow_the_book_and_name_only_the_assets_a_contract_uses():
    data = grid(100, 50)
    bonds = contracts.zero_coupon_bonds(base="USD", maturity=[datetime(2027, 1, 2), datetime(2030, 1, 2)],
                                        notional=100.0, ids=["b", "a"])
    puts = contracts.european_options(kind="put", asset="SPX", base="USD", strike=STRIKE, expiry=EXPIRY, ids=["p"])
    table = risk.sensitivities(pa.concat_tables([bonds, puts]), data, model="blackscholes",
                               measures=["delta", "dv01", "key_rate"])
    assert table.schema == pa.schema([("contract", pa.string()), ("measure", pa.string()), ("factor", pa.string()),
                                      ("years", pa.float64()), ("value", pa.float64()), ("error", pa.string())])
    assert [(r["contract"], r["measure"], r["factor"], r["years"]) for r in table.to_pylist()] == [
        ("b", "dv01", "USD", None), ("b", "key_rate", "USD@6M", 0.5), ("b", "key_rate", "USD@10Y", 10.0),
        ("a", "dv01", "USD", None), ("a", "key_rate", "USD@6M", 0.5), ("a", "key_rate", "USD@10Y", 10.0),
        ("p", "delta", "SPX", None), ("p", "dv01", "USD", None), ("p", "key_rate", "USD@6M", 0.5),
        ("p", "key_rate", "USD@10Y", 10.0),
    ]
    # A zero-coupon bond's dv01 is -T x its price, per basis point, up to the grid's discounting.
    dv01 = figures(table, "a")["dv01", "USD"]
    years = (datetime(2030, 1, 2) - TODAY).days / 365
    assert dv01 == pytest.approx(-years * 1e-4 * 100.0 * math.exp(-years * RATE), rel=1e-5)


@pytest.mark.parametrize("times, factors", [
    # Months within a few days of their 365/12 each, else weeks or days, else years.
    ([0.0, 3 / 365, 7 / 365, 0.3, 182 / 365, 1.5, 2.0, 30.0],
     ["0D", "3D", "1W", "0.3Y", "6M", "18M", "2Y", "30Y"]),
    # Nodes that would share a tenor are told apart by their days.
    ([182 / 365, 0.5, 1.0, 366 / 365], ["182D", "182.5D", "365D", "366D"]),
], ids=["tenors", "shared tenors"])
def test_key_rates_name_each_node_by_its_tenor_with_its_time_beside(times, factors):
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(times, [RATE] * len(times))}, TODAY)
    bond = contracts.zero_coupon_bond("USD", EXPIRY)
    table = risk.sensitivities(bond, data, model="fixed", measures=["key_rate"], by=None)
    assert table.column("factor").to_pylist() == [f"USD@{f}" for f in factors]
    assert table.column("years").to_pylist() == times


def test_a_contract_failing_under_one_bump_keeps_its_other_figures():
    # X's only node is a day ahead: a day later, held in calendar time, it
    # is at the pricing time, where a one-node curve covers nothing.
    data = market()
    data["ASSETS"]["X"] = kestrum.forward_curve([1 / 365], [50.0], ramp_from_one=True)
    on_x = kestrum.timetable([(TODAY + timedelta(days=1), "x", "+", 1.0, "X"),
                              (TODAY + timedelta(days=365), "x", "+", 1.0, "USD")])
    book = pa.concat_tables([
        pa.Table.from_batches([on_x]).append_column("contract", pa.array(["on x"] * 2)),
        contracts.zero_coupon_bonds(base="USD", maturity=EXPIRY, ids=["bond"]),
    ])
    table = risk.sensitivities(book, data, model="fixed", measures=["delta", "theta", "dv01"])
    rows = {(r["contract"], r["measure"]): r for r in table.to_pylist()}
    failed = rows["on x", "theta"]
    assert failed["value"] is None
    assert failed["error"].startswith("theta PRICING_TS (one day later): Error during model evaluation")
    assert [rows[key]["error"] for key in rows if key != ("on x", "theta")] == [None] * 4
    assert rows["on x", "delta"]["value"] == pytest.approx(math.exp(-RATE / 365), rel=1e-9)


def test_a_bump_the_state_refuses_is_an_error_row():
    # A volatility of 0 cannot go 1e-4 lower: the path state refuses it.
    data = market(mc={"PATHS": 100, "SEED": 1})
    call = contracts.european_option("call", "SPX", "USD", STRIKE, EXPIRY)
    state = lambda data, vol_bump: kestrum.LognormalPaths(data, {"SPX": 0.0 + vol_bump})  # noqa: E731
    rows = {r["measure"]: r for r in risk.sensitivities(call, data, model="montecarlo", by=None,
                                                         measures=["delta", "vega"], state=state).to_pylist()}
    assert rows["vega"]["value"] is None and rows["vega_stderr"]["value"] is None
    assert rows["vega"]["error"].startswith("vega state/vol (state/vol - 0.0001): ")
    assert "must not be negative" in rows["vega"]["error"]
    assert rows["delta"]["error"] is None and rows["delta"]["contract"] is None


@pytest.mark.parametrize(
    "model, kwargs, error, text",
    [
        ("binomial", {}, ValueError, "model must be one of"),
        ("fixed", {"measures": ["rho"]}, ValueError, "unknown measure 'rho'"),
        ("fixed", {"measures": ["vega"]}, ValueError, "the fixed model has no volatility"),
        ("montecarlo", {}, ValueError, "needs a state factory"),
        ("fixed", {"state": lognormal()}, ValueError, "for model='montecarlo' only"),
        ("fixed", {"by": "book"}, KeyError, "no contract key column 'book'"),
    ],
)
def test_bad_arguments_raise(model, kwargs, error, text):
    bonds = contracts.zero_coupon_bonds(base="USD", maturity=datetime(2027, 1, 2))
    with pytest.raises(error, match=text):
        risk.sensitivities(bonds, market(), model=model, **kwargs)


@pytest.mark.parametrize("model, state", [("fixed", None), ("montecarlo", lognormal())])
def test_a_bad_dataset_raises_as_the_book_does(model, state):
    bonds = contracts.zero_coupon_bonds(base="USD", maturity=datetime(2027, 1, 2))
    data = market(mc={"PATHS": 10, "SEED": 1})
    data["BASE"] = 5
    with pytest.raises(RuntimeError, match="Error while parsing Dataset"):
        risk.sensitivities(bonds, data, model=model, state=state)


def test_the_package_docstring_example_runs():
    import doctest

    assert doctest.testmod(risk).failed == 0
