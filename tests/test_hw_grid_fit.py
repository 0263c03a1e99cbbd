"""The Hull-White grid's drift fitted on the grid itself, and a volatility by time."""

from datetime import datetime, timedelta

import pyarrow as pa
import pytest

import kestrum

PT = datetime(2025, 1, 2)
CURVE = kestrum.zero_curve([0.5, 1, 2, 5, 10, 20, 30], [0.02, 0.025, 0.03, 0.035, 0.04, 0.042, 0.043])
SWAPTION = kestrum.contracts.bermudan_swaption("payer", "USD", 0.035, [datetime(2027, 1, 4), datetime(2029, 1, 2)],
                                               frequency=1, start=datetime(2027, 1, 4), maturity=datetime(2035, 1, 2))


def data(hw, years=10.0, step=None, **fd):
    settings = {**kestrum.grid_settings(years, 0.01, mean_reversion=0.05), **fd}
    if step is not None:
        settings["TIMESTEP"] = step
    return kestrum.dataset("USD", {"USD": CURVE}, PT, fd=settings, hw={"MEANREV": 0.05, "VOL": 0.01, **hw})


@pytest.mark.parametrize("vol", [0.0, 0.02, 0.05])
@pytest.mark.parametrize("years, days", [(1, 1), (10, 1), (20, 1), (20, 7)])
def test_fitted_zero_coupon_bonds_are_the_curve(vol, years, days):
    zcb = kestrum.contracts.zero_coupon_bond("USD", PT + timedelta(days=365 * years))
    fitted = data({"VOL": vol, "FIT_CURVE": True}, years, days / 365)
    assert kestrum.fd_hullwhite_price(zcb, None, fitted, {}) == pytest.approx(
        kestrum.fixed_price(zcb, None, fitted, {}), rel=1e-12)


def test_the_fit_holds_without_the_partial_step_and_with_rows_at_odd_times():
    # Ending at the first regular time after the pricing time: bonds from there.
    zcb = kestrum.timetable([(datetime(2030, 3, 17, 9), "b", "+", 1.0, "USD"),
                             (datetime(2031, 7, 1, 13), "b", "+", 1.0, "USD")])
    fitted = data({"VOL": 0.03, "FIT_CURVE": True}, 7.0, TO_PRICING_TS=False)
    unfitted = data({"VOL": 0.03}, 7.0, TO_PRICING_TS=False)
    exact = kestrum.fixed_price(zcb, None, fitted, {})
    grid_end = (kestrum.fd_hullwhite_price(zcb, None, fitted, {}), kestrum.fd_hullwhite_price(zcb, None, unfitted, {}))
    # The two grids end at the same regular time, so they differ only by the fit; the fitted one is far closer.
    assert abs(grid_end[0] - exact) < abs(grid_end[1] - exact)
    with_partial = data({"VOL": 0.03, "FIT_CURVE": True}, 7.0)
    assert kestrum.fd_hullwhite_price(zcb, None, with_partial, {}) == pytest.approx(exact, rel=1e-12)


def test_a_volatility_by_time_of_equal_pieces_is_the_constant():
    constant = kestrum.fd_hullwhite_price(SWAPTION, None, data({}), {})
    pieces = kestrum.fd_hullwhite_price(SWAPTION, None, data({"VOL_TIMES": [1.0, 3.0], "VOLS": [0.01] * 3}), {})
    assert pieces == pytest.approx(constant, rel=1e-12)
    # Lower volatility where the option's value is made: a cheaper swaption.
    lower = kestrum.fd_hullwhite_price(SWAPTION, None, data({"VOL_TIMES": [1.0, 3.0], "VOLS": [0.01, 0.008, 0.01]}),
                                       {})
    assert lower < constant
    # A book's own VOL for a contract stands for every piece.
    european = kestrum.contracts.bermudan_swaption("payer", "USD", 0.035, [datetime(2027, 1, 4)], frequency=1,
                                                   start=datetime(2027, 1, 4), maturity=datetime(2035, 1, 2))
    book = pa.Table.from_batches([european]).append_column("contract", pa.array([0] * european.num_rows))
    priced = kestrum.book.price(book, data({"VOL_TIMES": [1.0], "VOLS": [0.5, 0.5]}), model="hullwhite", vols=[0.01])
    book = priced.column("price")[0].as_py()
    single = kestrum.fd_hullwhite_price(european, None, data({}), {})
    assert book == single


@pytest.mark.parametrize("hw, message", [
    ({"VOL_TIMES": [1.0]}, "HW VOL_TIMES and VOLS go together"),
    ({"VOL_TIMES": [1.0], "VOLS": [0.01]}, "HW VOLS needs one volatility more than VOL_TIMES has times (1), got 1"),
    ({"VOL_TIMES": [2.0, 1.0], "VOLS": [0.01] * 3}, "HW VOL_TIMES must be finite, above 0 and rise strictly; time 1 is 1"),
    ({"VOL_TIMES": [0.0], "VOLS": [0.01] * 2}, "time 0 is 0"),
    ({"VOL_TIMES": [1.0], "VOLS": [0.01, -1.0]}, "HW VOLS must be finite and not negative; volatility 1 is -1"),
    ({"VOL_TIMES": "ab", "VOLS": [0.01]}, "Error in value of VOL_TIMES"),
    ({"FIT_CURVE": 2}, "Invalid value '2' for key 'FIT_CURVE'"),
])
def test_refused_settings(hw, message):
    with pytest.raises(RuntimeError, match="Error while parsing Dataset") as error:
        kestrum.fd_hullwhite_price(SWAPTION, None, data(hw), {})
    assert message in str(error.value)
