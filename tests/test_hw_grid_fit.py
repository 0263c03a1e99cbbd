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
    fitted = data({"VOL": vol}, years, days / 365)
    assert kestrum.fd_hullwhite_price(zcb, None, fitted, {}) == pytest.approx(
        kestrum.fixed_price(zcb, None, fitted, {}), rel=1e-12)


def test_the_fit_holds_for_rows_at_odd_times_and_is_what_kestrum_dataset_asks_for():
    bonds = kestrum.timetable([(datetime(2030, 3, 17, 9), "b", "+", 1.0, "USD"),
                               (datetime(2031, 7, 1, 13), "b", "+", 1.0, "USD")])
    fitted = data({"VOL": 0.03}, 7.0)
    assert fitted["HW"]["FIT_CURVE"] is True
    exact = kestrum.fixed_price(bonds, None, fitted, {})
    assert kestrum.fd_hullwhite_price(bonds, None, fitted, {}) == pytest.approx(exact, rel=1e-12)
    analytic = kestrum.fd_hullwhite_price(bonds, None, data({"VOL": 0.03, "FIT_CURVE": False}, 7.0), {})
    assert abs(analytic / exact - 1) > 1e-6


@pytest.mark.parametrize("fit", [False, True])
def test_a_volatility_by_time_of_equal_pieces_is_the_constant(fit):
    constant = kestrum.fd_hullwhite_price(SWAPTION, None, data({"FIT_CURVE": fit}), {})
    pieces = kestrum.fd_hullwhite_price(
        SWAPTION, None, data({"VOL_TIMES": [1.0, 3.0], "VOLS": [0.01] * 3, "FIT_CURVE": fit}), {})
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


def test_vega_moves_every_piece_of_a_volatility_by_time():
    pieces = data({"VOL_TIMES": [1.0, 3.0], "VOLS": [0.01, 0.012, 0.009]})
    table = kestrum.risk.sensitivities(SWAPTION, pieces, model="hullwhite", by=None, measures=["vega"])
    vega = table.column("value")[0].as_py()

    def priced(shift):
        moved = {**pieces, "HW": {**pieces["HW"], "VOLS": [v + shift for v in pieces["HW"]["VOLS"]]}}
        return kestrum.fd_hullwhite_price(SWAPTION, None, moved, {})

    assert vega == pytest.approx((priced(1e-4) - priced(-1e-4)) / 2e-4, rel=1e-12)
    assert vega > 0
