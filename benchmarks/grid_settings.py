"""What kestrum.grid_settings proposes, measured: European puts and calls at
the money and 20 % out of it on the Black-Scholes grid, over horizons from a
week to thirty years, volatilities from 1 % to 60 % and drifts (the forward's
growth, here the rate) from 0 to 8 %, against the Black-Scholes formula.

    python benchmarks/grid_settings.py

Printed per case: the proposal (N_X, MAX_X, steps), the largest error of the
four options as a fraction of the spot (100), and the same on a grid with
twice the nodes and half the timestep, which shows how much of the error is
the grid's. Then whether every proposal is within 1e-3 of the spot ("met")
and whether refining lowers the error (the proposal converges). No timing:
this measures accuracy, and takes a few seconds.
"""

import math
from datetime import datetime, timedelta

import kestrum

PRICING = datetime(2025, 1, 2)
SPOT = 100.0
TARGET = 1e-3  # of the spot
CASES = [(days, vol, rate) for days in (7, 91, 365, 5 * 365, 30 * 365)
         for vol in (0.01, 0.2, 0.6) for rate in (0.0, 0.08)]


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def black(kind, strike, years, vol, rate):
    forward, discount = SPOT * math.exp(rate * years), math.exp(-rate * years)
    s = vol * math.sqrt(years)
    d1 = math.log(forward / strike) / s + s / 2
    if kind == "call":
        return discount * (forward * normal_cdf(d1) - strike * normal_cdf(d1 - s))
    return discount * (strike * normal_cdf(s - d1) - forward * normal_cdf(-d1))


def option(kind, strike, days):
    expiry = PRICING + timedelta(days=days)
    sign = 1.0 if kind == "call" else -1.0
    return kestrum.timetable([(expiry, "option", ">", 1.0, "exercise"), (expiry, "exercise", "+", sign, "SPX"),
                              (expiry, "exercise", "+", -sign * strike, "USD")])


def worst_error(days, vol, rate, fd):
    years = days / 365
    horizon = years + 1
    data = kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([0.0, horizon], [rate, rate]),
                "SPX": kestrum.forward_curve([0.0, horizon], [SPOT, SPOT * math.exp(rate * horizon)])},
        PRICING, fd=fd, bs={"VOL": vol, "ASSET": "SPX"})
    worst = 0.0
    for kind, strike in (("call", SPOT), ("put", SPOT), ("call", 1.2 * SPOT), ("put", 0.8 * SPOT)):
        price = kestrum.fd_blackscholes_price(option(kind, strike, days), None, data, {})
        worst = max(worst, abs(price - black(kind, strike, years, vol, rate)) / SPOT)
    return worst


def main():
    print("  days   vol  drift    N_X   MAX_X  steps   error/spot  refined")
    met, converges = True, True
    for days, vol, rate in CASES:
        fd = kestrum.grid_settings(days / 365, vol, rate)
        error = worst_error(days, vol, rate, fd)
        finer = worst_error(days, vol, rate, {**fd, "N_X": 2 * fd["N_X"], "TIMESTEP": fd["TIMESTEP"] / 2})
        steps = round(days / 365 / fd["TIMESTEP"])
        print(f"{days:>6}  {vol:>4}  {rate:>5}  {fd['N_X']:>5}  {fd['MAX_X']:>6}  {steps:>5}  {error:>11.2e}  "
              f"{finer:.2e}")
        met &= error <= TARGET
        converges &= finer <= error * 1.01 + 1e-12
    print(f"every proposal within {TARGET:g} of the spot: {'met' if met else 'not met'}")
    print(f"twice the nodes and half the step lower every error: {'met' if converges else 'not met'}")


if __name__ == "__main__":
    main()
