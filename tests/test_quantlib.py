"""fixed_price against QuantLib, and the two-row choice example computed by hand."""

import math
from bisect import bisect_right
from datetime import datetime

import numpy as np
import pytest

import kestrum

ql = pytest.importorskip("QuantLib")

EPOCH_SERIAL = ql.Date(1, 1, 1970).serialNumber()
MS_PER_DAY = 86_400_000


class Stats:
    def __init__(self):
        self.sent = {}

    def set_stat(self, name, value):
        self.sent[name] = value


def millis(date):
    """Milliseconds at 00:00 UTC of a QuantLib date."""
    return (date.serialNumber() - EPOCH_SERIAL) * MS_PER_DAY


# (months from the pricing date, continuously compounded zero rate)
CURVES = {
    "flat": [(12, 0.03), (60, 0.03), (180, 0.03)],
    "upward": [(3, 0.010), (12, 0.018), (24, 0.024), (60, 0.031), (120, 0.036), (180, 0.039)],
    "inverted": [(6, 0.052), (24, 0.045), (60, 0.039), (180, 0.036)],
    "negative": [(12, -0.006), (36, -0.004), (84, 0.001), (180, 0.005)],
}


def both_curves(today, nodes):
    """The same nodes as a kestrum zero curve and as a log-linear QuantLib discount curve.

    Node times are whole days over 365, which is also how both sides turn
    a date into a year fraction, so the two curves share their nodes exactly.
    """
    dates = [today + ql.Period(months, ql.Months) for months, _ in nodes]
    times = [(date - today) / 365.0 for date in dates]
    rates = [rate for _, rate in nodes]
    factors = [math.exp(-rate * t) for rate, t in zip(rates, times)]
    curve = ql.DiscountCurve([today, *dates], [1.0, *factors], ql.Actual365Fixed())
    return kestrum.zero_curve(times, rates), curve


def ten_year_bond(issue, coupon):
    schedule = ql.Schedule(
        issue,
        issue + ql.Period(10, ql.Years),
        ql.Period(ql.Semiannual),
        ql.UnitedStates(ql.UnitedStates.GovernmentBond),
        ql.ModifiedFollowing,
        ql.ModifiedFollowing,
        ql.DateGeneration.Backward,
        False,
    )
    return ql.FixedRateBond(0, 100.0, schedule, [coupon], ql.ActualActual(ql.ActualActual.Bond))


@pytest.mark.parametrize("coupon", [0.0, 0.025, 0.07125])
@pytest.mark.parametrize("curve_name", sorted(CURVES))
# A new issue, and one issued 3 years 2 months before the pricing date whose
# past coupons are left out of the timetable.
@pytest.mark.parametrize("months_seasoned", [0, 38])
def test_fixed_rate_bond_matches_discounting_bond_engine(evaluation_date, coupon, curve_name, months_seasoned):
    today = ql.Date(15, 3, 2024)
    evaluation_date(today)
    zero_curve, ql_curve = both_curves(today, CURVES[curve_name])
    bond = ten_year_bond(today - ql.Period(months_seasoned, ql.Months), coupon)
    bond.setPricingEngine(ql.DiscountingBondEngine(ql.YieldTermStructureHandle(ql_curve)))

    flows = [cf for cf in bond.cashflows() if cf.date() > today]
    events = kestrum.timetable([(millis(cf.date()), "bond", "+", cf.amount(), "USD") for cf in flows], time_unit="ms")
    data = kestrum.dataset("USD", {"USD": zero_curve}, millis(today), fixed={"FLAGS": 8}, time_unit="ms")
    stats = Stats()

    price = kestrum.fixed_price(events, stats, data, {})

    assert price == pytest.approx(bond.NPV(), rel=1e-12, abs=0)
    # Each event's present value, against QuantLib's discounting of that cashflow.
    # item() also insists on one element per array.
    cashflows = {row: pv.item() for row, pv in stats.sent["CASHFLOW"][0].items()}
    expected = {row: cf.amount() * ql_curve.discount(cf.date()) for row, cf in enumerate(flows)}
    assert cashflows == pytest.approx(expected, rel=1e-12, abs=0)


# The two-row example: 100 of the base at T, then a choice of q units of X at T.
PRICING = datetime(2024, 1, 2)
BASE_NODES = ([1.0, 2.5, 5.0], [0.041, 0.037, 0.034])
X_NODES = ([1.0, 2.5, 5.0], [52.0, 49.5, 57.25])


def log_value(times, values, t):
    """I(t): a line from the origin to the first node, then linear between nodes."""
    if times[0] > 0 and t <= times[0]:
        return values[0] * t / times[0]
    j = min(bisect_right(times, t) - 1, len(times) - 2)
    return values[j] + (t - times[j]) * (values[j + 1] - values[j]) / (times[j + 1] - times[j])


@pytest.mark.parametrize(
    "op, quantity, taken",
    [(">", 2.5, True), (">", -2.5, False), ("<", 2.5, False), ("<", -2.5, True)],
)
# Before the first node, between nodes, and on the last node (5 years of 365 days).
@pytest.mark.parametrize("days", [100, 1000, 1825])
def test_choice_after_payment_is_exact(op, quantity, taken, days):
    pricing_ms = kestrum.market.to_millis(PRICING)
    t_ms = pricing_ms + days * MS_PER_DAY
    events = kestrum.timetable(
        [(t_ms, "main", "+", 100.0, "USD"), (t_ms, "main", op, quantity, "X")], time_unit="ms"
    )
    assets = {"USD": kestrum.zero_curve(*BASE_NODES), "X": kestrum.forward_curve(*X_NODES, ramp_from_one=True)}
    data = kestrum.dataset("USD", assets, PRICING, fixed={"FLAGS": 2})
    stats = Stats()

    price = kestrum.fixed_price(events, stats, data, {})

    z = (t_ms - pricing_ms) / 3.1536e10
    d = math.exp(-log_value(BASE_NODES[0], [r * t for t, r in zip(*BASE_NODES)], z))
    f = math.exp(log_value(X_NODES[0], [math.log(v) for v in X_NODES[1]], z))
    best = max if op == ">" else min
    assert price == 100.0 * d + best(0.0, d * quantity * f)
    assert (price != 100.0 * d) == taken
    choices = stats.sent["CHOICES"]
    assert list(choices) == [1] and list(choices[1]) == [0]
    np.testing.assert_array_equal(choices[1][0], np.array([int(taken)], dtype=np.uint64))
