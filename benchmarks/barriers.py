"""Continuously monitored barriers and touches on the grids that
kestrum.grid_settings proposes for them, against the closed forms
(Reiner-Rubinstein, as Haug writes them, with rebates at the hit or at
expiry): horizons of a month to three years, volatilities of 10 % to 50 %,
a rate of 3 % and a dividend yield of 1 %.

    python benchmarks/barriers.py

The barriers lie 0.8 standard deviations of the log price from the spot
of 100, above (up) or below (down); strikes at the spot. Per case: the
proposal (N_X, steps), the error on it, on the grid refined once
(grid_settings' refine=2: half the spacing and a quarter of the step, so
that vol^2 dt / dx^2 stays) and on the grid with half the spacing and half
the step (the node placed again for the steps' doubled ratio), and the
fall of the error to each. Then the largest error on the proposals,
whether every one is within 1e-4, and the range of each fall where the
error is above 1e-6 (below it, terms that do not fall with the spacing
show), on the knock-outs of calls and puts and on the rest. No timing:
this measures accuracy, and takes about half an hour.
"""

import math
from datetime import datetime, timedelta
from statistics import NormalDist

import kestrum
from kestrum import contracts
from kestrum.market import _aligned, _MS_PER_YEAR, lattice_shift

N = NormalDist().cdf
PRICING = datetime(2025, 1, 2)
SPOT, RATE, DIVIDEND = 100.0, 0.03, 0.01
TARGET, FLOOR = 1e-4, 1e-6


def touch(up, level, years, vol, paid, amount):
    s = vol * math.sqrt(years)
    mu = (RATE - DIVIDEND - vol * vol / 2) / (vol * vol)
    lam = math.sqrt(mu * mu + 2 * RATE / (vol * vol))
    eta, ratio = (-1.0 if up else 1.0), level / SPOT
    if paid == "hit":
        z = math.log(ratio) / s + lam * s
        return amount * (ratio ** (mu + lam) * N(eta * z) + ratio ** (mu - lam) * N(eta * z - 2 * eta * lam * s))
    x2, y2 = -math.log(ratio) / s + (1 + mu) * s, math.log(ratio) / s + (1 + mu) * s
    return amount * math.exp(-RATE * years) * (1 - N(eta * x2 - eta * s) + ratio ** (2 * mu) * N(eta * y2 - eta * s))


def barrier(kind, up, knock, strike, level, years, vol, rebate=0.0, paid="hit"):
    if knock == "out" and paid == "expiry":
        return barrier(kind, up, "out", strike, level, years, vol) + touch(up, level, years, vol, "expiry", rebate)
    s = vol * math.sqrt(years)
    mu = (RATE - DIVIDEND - vol * vol / 2) / (vol * vol)
    phi, eta, ratio = (1.0 if kind == "call" else -1.0), (-1.0 if up else 1.0), level / SPOT
    carry, discount = math.exp(-DIVIDEND * years), math.exp(-RATE * years)
    x1 = math.log(SPOT / strike) / s + (1 + mu) * s
    x2 = -math.log(ratio) / s + (1 + mu) * s
    y1 = math.log(level * level / (SPOT * strike)) / s + (1 + mu) * s
    y2 = math.log(ratio) / s + (1 + mu) * s
    a = phi * SPOT * carry * N(phi * x1) - phi * strike * discount * N(phi * x1 - phi * s)
    b = phi * SPOT * carry * N(phi * x2) - phi * strike * discount * N(phi * x2 - phi * s)
    c = (phi * SPOT * carry * ratio ** (2 * (mu + 1)) * N(eta * y1)
         - phi * strike * discount * ratio ** (2 * mu) * N(eta * y1 - eta * s))
    d = (phi * SPOT * carry * ratio ** (2 * (mu + 1)) * N(eta * y2)
         - phi * strike * discount * ratio ** (2 * mu) * N(eta * y2 - eta * s))
    e = rebate * discount * (N(eta * x2 - eta * s) - ratio ** (2 * mu) * N(eta * y2 - eta * s))
    f = touch(up, level, years, vol, "hit", rebate)
    above = strike > level
    return {("call", False, "in"): (c + e) if above else (a - b + d + e),
            ("call", False, "out"): (a - c + f) if above else (b - d + f),
            ("call", True, "in"): (a + e) if above else (b - c + d + e),
            ("call", True, "out"): f if above else (a - b + c - d + f),
            ("put", False, "in"): (b - c + d + e) if above else (a + e),
            ("put", False, "out"): (a - b + c - d + f) if above else f,
            ("put", True, "in"): (a - b + d + e) if above else (c + e),
            ("put", True, "out"): (b - d + f) if above else (a - c + f)}[(kind, up, knock)]


# name, builder keywords (the barrier given as "up" or "down" is placed by the case), closed form
CONTRACTS = [
    ("up-and-out call", dict(kind="call", knock="out"), True,
     lambda lv, t, v: barrier("call", True, "out", SPOT, lv, t, v)),
    ("up-and-in call, rebate 1", dict(kind="call", knock="in", rebate=1.0), True,
     lambda lv, t, v: barrier("call", True, "in", SPOT, lv, t, v, 1.0)),
    ("down-and-out put, rebate 2 at the hit", dict(kind="put", knock="out", rebate=2.0), False,
     lambda lv, t, v: barrier("put", False, "out", SPOT, lv, t, v, 2.0)),
    ("down-and-out call, rebate 2 at expiry", dict(kind="call", knock="out", rebate=2.0, rebate_paid="expiry"), False,
     lambda lv, t, v: barrier("call", False, "out", SPOT, lv, t, v, 2.0, "expiry")),
    ("down-and-in put", dict(kind="put", knock="in"), False,
     lambda lv, t, v: barrier("put", False, "in", SPOT, lv, t, v)),
    ("one-touch up of 10, at the hit", dict(kind="one-touch", amount=10.0), True,
     lambda lv, t, v: touch(True, lv, t, v, "hit", 10.0)),
    ("no-touch down of 10", dict(kind="no-touch", amount=10.0), False,
     lambda lv, t, v: 10.0 * math.exp(-RATE * t) - touch(False, lv, t, v, "expiry", 10.0)),
]


def halved(fd, level, vol):
    """The proposal with half its spacing and half its step, the node placed again for the steps' ratio."""
    dx = fd["MAX_X"] / fd["N_X"]
    ratio = 2.0 * vol * vol * int(fd["TIMESTEP"] * _MS_PER_YEAR) / _MS_PER_YEAR / (dx * dx)
    dx, n_x = _aligned(dx / 2, fd["MAX_X"], SPOT, [], [level], lattice_shift(ratio))
    ms = int(ratio * dx * dx / (vol * vol) * _MS_PER_YEAR)
    return {"N_X": n_x, "MAX_X": n_x * dx, "TIMESTEP": (ms + 0.25) / _MS_PER_YEAR}


def priced(arguments, up, level, days, vol, how):
    years = days / 365
    fd = kestrum.grid_settings(years, vol, RATE - DIVIDEND, spot=SPOT, barriers=[level], refine=2 if how == 2 else 1)
    if how == "halved":
        fd = halved(fd, level, vol)
    market = {"USD": kestrum.zero_curve([0.0, 40.0], [RATE, RATE]),
              "SPX": kestrum.forward_curve([0.0, 40.0], [SPOT, SPOT * math.exp((RATE - DIVIDEND) * 40)])}
    data = kestrum.dataset("USD", market, PRICING, fd=fd, bs={"ASSET": "SPX", "VOL": vol})
    expiry = PRICING + timedelta(days=days)
    side = {("up" if up else "down"): level}
    if arguments["kind"] in ("one-touch", "no-touch"):
        option = contracts.touch_option(asset="SPX", base="USD", expiry=expiry, grid=data, **arguments, **side)
    else:
        option = contracts.barrier_option(asset="SPX", base="USD", strike=SPOT, expiry=expiry, grid=data,
                                          **arguments, **side)
    steps = round(years / fd["TIMESTEP"])
    return kestrum.fd_blackscholes_price(option, None, data, {}), fd["N_X"], steps


def main():
    worst = 0.0
    falls = {(group, how): [] for group in ("knock-outs", "the rest") for how in ("refined", "halved")}
    print(f"{'contract':<40}{'days':>5}{'vol':>6}{'N_X':>7}{'steps':>8}{'error':>11}{'refined':>11}{'fall':>7}"
          f"{'halved':>11}{'fall':>7}")
    for name, arguments, up, exact in CONTRACTS:
        group = "knock-outs" if arguments["kind"] in ("call", "put") and arguments["knock"] == "out" else "the rest"
        for days in (30, 365, 1095):
            for vol in (0.1, 0.25, 0.5):
                years = days / 365
                level = SPOT * math.exp((0.8 if up else -0.8) * vol * math.sqrt(years))
                value = exact(level, years, vol)
                first, n_x, steps = priced(arguments, up, level, days, vol, 1)
                errors = [first - value] + [priced(arguments, up, level, days, vol, how)[0] - value
                                            for how in (2, "halved")]
                worst = max(worst, abs(errors[0]))
                fall = [abs(errors[0] / e) if e else math.inf for e in errors[1:]]
                if abs(errors[0]) > FLOOR:
                    falls[(group, "refined")].append(fall[0])
                    falls[(group, "halved")].append(fall[1])
                print(f"{name:<40}{days:>5}{vol:>6}{n_x:>7}{steps:>8}{errors[0]:>11.2e}{errors[1]:>11.2e}"
                      f"{fall[0]:>7.2f}{errors[2]:>11.2e}{fall[1]:>7.2f}", flush=True)
    print(f"largest error on the proposals {worst:.2e}: {'met' if worst < TARGET else 'NOT met'} (within {TARGET:g})")
    for (group, how), found in falls.items():
        print(f"fall on {how:<8} {group:<11} where the error is above {FLOOR:g}: {min(found):.2f} to "
              f"{max(found):.2f} ({len(found)} cases)")


if __name__ == "__main__":
    main()
