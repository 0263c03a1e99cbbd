"""What kestrum.grid_settings proposes, measured: European calls and puts on
the Black-Scholes grid, over horizons from a day to thirty years,
volatilities from 1 % to 100 % and drifts (the forward's growth: the rate
less the dividend yield) of -5 %, 0 and 8 %, against the Black-Scholes
formula.

    python benchmarks/grid_settings.py

The strikes per case: the spot, which sits on the grid's centre node, and
the forward at expiry F and F e^(-d), F e^d, d the standard deviation of the
log price, between nodes, where the errors of the payoff's kink and of the
drift across it are largest. Each error is taken as a fraction of the
larger of the option's legs' present values, the asset's (F discounted) and
the strike's: what grid_settings sizes its grids for.

Printed per case: the proposal (N_X, MAX_X, steps; "capped" where
grid_settings warned that it capped N_X), the largest error of the eight
options and which it is, and the fall of the errors on a grid with twice
the nodes and half the timestep: of the spot's call, whose strike stays on a
node, and of the worst option, whose strike moves against the refined nodes.
Then whether every proposal made without a warning is within 1e-5 ("met"),
and whether refining cuts the spot call's error by 4 (3.5 to 4.5) wherever
it is above 1e-6, where the width's and the steps' share (up to 6e-8) is
too small to show. No timing: this measures accuracy, and takes about four
minutes.
"""

import math
import warnings
from datetime import datetime, timedelta

import kestrum

PRICING = datetime(2025, 1, 2)
SPOT = 100.0
TARGET = 1e-5  # of the larger leg's present value
FLOOR = 1e-6  # below it the width's and the steps' share, which does not fall by 4, shows
CASES = [(days, vol, rate, dividend) for days in (1, 7, 91, 365, 1825, 3650, 10950)
         for vol in (0.01, 0.2, 0.6, 1.0) for rate, dividend in ((0.0, 0.0), (0.08, 0.0), (0.03, 0.08))]


def normal_cdf(x):
    return 0.5 * math.erfc(-x / math.sqrt(2.0))


def black(kind, strike, years, vol, rate, dividend):
    forward, discount = SPOT * math.exp((rate - dividend) * years), math.exp(-rate * years)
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


def errors(days, vol, rate, dividend, fd, options):
    """Each option's error as a fraction of its larger leg's present value."""
    years = days / 365
    horizon = years + 1
    drift = rate - dividend
    data = kestrum.dataset(
        "USD", {"USD": kestrum.zero_curve([0.0, horizon], [rate, rate]),
                "SPX": kestrum.forward_curve([0.0, horizon], [SPOT, SPOT * math.exp(drift * horizon)])},
        PRICING, fd=fd, bs={"VOL": vol, "ASSET": "SPX"})
    discount = math.exp(-rate * years)
    scale = SPOT * math.exp(drift * years) * discount
    return [abs(kestrum.fd_blackscholes_price(option(kind, strike, days), None, data, {})
                - black(kind, strike, years, vol, rate, dividend)) / max(scale, strike * discount)
            for kind, strike in options]


def main():
    print("  days   vol  drift    N_X   MAX_X  steps   error  of               fall  spot call, fall")
    met, falls = True, True
    for days, vol, rate, dividend in CASES:
        years, drift = days / 365, rate - dividend
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            fd = kestrum.grid_settings(years, vol, drift)
        forward, d = SPOT * math.exp(drift * years), vol * math.sqrt(years)
        options = [(kind, strike) for strike in (SPOT, forward * math.exp(-d), forward, forward * math.exp(d))
                   for kind in ("call", "put")]
        found = errors(days, vol, rate, dividend, fd, options)
        worst = max(range(len(found)), key=found.__getitem__)
        finer = {**fd, "N_X": 2 * fd["N_X"], "TIMESTEP": fd["TIMESTEP"] / 2}
        refined = errors(days, vol, rate, dividend, finer, [options[0], options[worst]] if worst else [options[0]])
        kind, strike = options[worst]
        steps = round(years / fd["TIMESTEP"])
        size = "capped" if warned else f"{fd['N_X']:>6}"
        print(f"{days:>6}  {vol:>4}  {drift:>5.2f} {size}  {fd['MAX_X']:>6}  {steps:>5}  {found[worst]:.2e}"
              f"  {kind:<4} {strike:>9.2f}  {found[worst] / refined[-1]:4.2f}  {found[0]:.2e}  "
              f"{found[0] / refined[0]:4.2f}")
        met &= bool(warned) or found[worst] <= TARGET
        falls &= found[0] <= FLOOR or 3.5 <= found[0] / refined[0] <= 4.5
    print(f"every proposal made without a warning within {TARGET:g}: {'met' if met else 'not met'}")
    print(f"twice the nodes and half the step cut the spot call's error (above {FLOOR:g}) by 4: "
          f"{'met' if falls else 'not met'}")


if __name__ == "__main__":
    main()
