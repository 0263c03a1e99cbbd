"""The Black-Scholes grid with a volatility by time (BS VOL_TIMES, VOLS)."""

import math
from datetime import datetime, timedelta
from statistics import NormalDist

import pytest

import kestrum
from kestrum.calibration import implied_volatility

PT = datetime(2025, 1, 2)
SPOT, RATE, DIVIDEND = 100.0, 0.03, 0.01
TIMES, VOLS = [0.25, 1.0, 3.0], [0.30, 0.25, 0.20, 0.18]


def data(years, **bs):
    forwards = kestrum.forward_curve([0.0, 6.0], [SPOT, SPOT * math.exp((RATE - DIVIDEND) * 6.0)])
    return kestrum.dataset("USD", {"USD": kestrum.zero_curve([1.0, 6.0], [RATE, RATE]), "SPX": forwards}, PT,
                           fd=kestrum.grid_settings(years, max(VOLS), RATE - DIVIDEND),
                           bs={"ASSET": "SPX", "VOL": 0.2, "VOL_TIMES": TIMES, "VOLS": VOLS, **bs})


def black(kind, strike, years):
    edges = [0.0, *TIMES, math.inf]
    variance = sum(v * v * max(0.0, min(edges[i + 1], years) - edges[i]) for i, v in enumerate(VOLS))
    forward, deviation = SPOT * math.exp((RATE - DIVIDEND) * years), math.sqrt(variance)
    d1 = (math.log(forward / strike) + variance / 2) / deviation
    n = NormalDist().cdf
    call = math.exp(-RATE * years) * (forward * n(d1) - strike * n(d1 - deviation))
    return call if kind == "call" else call - math.exp(-RATE * years) * (forward - strike)


@pytest.mark.parametrize("days", [30, 91, 365, 730, 1500])
@pytest.mark.parametrize("kind, strike", [("call", 80.0), ("call", 100.0), ("put", 100.0), ("put", 120.0)])
def test_europeans_price_at_the_variance_of_their_expiry(kind, strike, days):
    """Black's formula at the total variance up to each expiry: within 1e-5
    of the spot at the grid grid_settings proposes (for the largest piece)."""
    option = kestrum.contracts.european_option(kind, "SPX", "USD", strike, PT + timedelta(days=days))
    price = kestrum.fd_blackscholes_price(option, None, data(days / 365), {})
    assert price == pytest.approx(black(kind, strike, days / 365), abs=1e-5 * SPOT)


def test_equal_pieces_are_the_constant_and_a_contracts_own_vol_stands_for_them():
    option = kestrum.contracts.european_option("put", "SPX", "USD", 100.0, PT + timedelta(days=500))
    constant = kestrum.fd_blackscholes_price(option, None, data(1.5, VOL_TIMES=[], VOLS=[0.2]), {})
    plain = kestrum.fd_blackscholes_price(option, None, {**data(1.5), "BS": {"ASSET": "SPX", "VOL": 0.2}}, {})
    assert constant == pytest.approx(plain, rel=1e-13)
    pieces = kestrum.fd_blackscholes_price(option, None, data(1.5, VOLS=[0.2] * 4), {})
    assert pieces == pytest.approx(plain, rel=1e-13)
    # An implied volatility is one volatility for the whole contract.
    assert implied_volatility(option, plain, data(1.5)) == pytest.approx(0.2, abs=1e-9)


@pytest.mark.parametrize("bs, message", [
    ({"VOLS": None}, "BS VOL_TIMES and VOLS go together"),
    ({"VOLS": [0.2]}, "BS VOLS needs one volatility more than VOL_TIMES has times (3), got 1"),
    ({"VOL_TIMES": [1.0, 0.5, 2.0]}, "BS VOL_TIMES must be finite, above 0 and rise strictly; time 1 is 0.5"),
])
def test_refused(bs, message):
    settings = data(1.0, **bs)
    if bs.get("VOLS", []) is None:
        del settings["BS"]["VOLS"]
    option = kestrum.contracts.european_option("put", "SPX", "USD", 100.0, PT + timedelta(days=365))
    with pytest.raises(RuntimeError, match="Error while parsing Dataset") as error:
        kestrum.fd_blackscholes_price(option, None, settings, {})
    assert message in str(error.value)
