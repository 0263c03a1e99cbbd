"""The bond book two benchmarks price: fixed-rate bonds of 100 on one
semi-annual US Treasury schedule, as QuantLib builds them and as kestrum's
events (one contract per bond, coupons rising from 1 % to 7 %)."""

import numpy as np
import pyarrow as pa


def dictionary(values, n):
    """A dictionary<int64, string> column of n rows, every row the first value."""
    return pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, np.int64)), pa.array(values))


def millis(ql, date):
    """A QuantLib date as milliseconds since 1970."""
    return (date.serialNumber() - ql.Date(1, 1, 1970).serialNumber()) * 86_400_000


class BondBook:
    """`count` bonds of `years` from `today`: QuantLib's schedule, day count
    and coupons, and the same bonds as one events table."""

    def __init__(self, ql, today, years, count):
        self.schedule = ql.Schedule(
            today, today + ql.Period(years, ql.Years), ql.Period(ql.Semiannual),
            ql.UnitedStates(ql.UnitedStates.GovernmentBond), ql.ModifiedFollowing, ql.ModifiedFollowing,
            ql.DateGeneration.Backward, False,
        )
        self.day_count = ql.ActualActual(ql.ActualActual.Bond)
        self.coupons = 0.01 + 0.06 * np.arange(count) / count
        # Every bond shares the schedule: one bond's cashflows give the dates
        # and accrual periods, and each coupon is nominal x ((1 + c t) - 1),
        # as QuantLib's simple-rate coupon works it out.
        template = ql.FixedRateBond(0, 100.0, self.schedule, [0.05], self.day_count).cashflows()
        self.flows = len(template)
        flow_ms = np.array([millis(ql, cf.date()) for cf in template], np.int64)
        accruals = np.array([ql.as_fixed_rate_coupon(cf).accrualPeriod() for cf in template[:-1]])
        amounts = np.empty((count, self.flows))
        amounts[:, :-1] = 100.0 * ((1.0 + self.coupons[:, None] * accruals[None, :]) - 1.0)
        amounts[:, -1] = 100.0
        self.rows = amounts.size
        self.events = pa.table({
            "time": pa.array(np.tile(flow_ms, count), pa.timestamp("ms", tz="UTC")),
            "track": dictionary(["bond"], self.rows),
            "op": dictionary(["+"], self.rows),
            "quantity": pa.array(amounts.ravel()),
            "unit": dictionary(["USD"], self.rows),
            "contract": pa.array(np.repeat(np.arange(count, dtype=np.int64), self.flows)),
        })

    def quantlib_bonds(self, ql, engine):
        """The bonds as QuantLib objects priced by `engine`."""
        out = []
        for c in self.coupons:
            bond = ql.FixedRateBond(0, 100.0, self.schedule, [float(c)], self.day_count)
            bond.setPricingEngine(engine)
            out.append(bond)
        return out
