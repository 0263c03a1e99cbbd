"""A small book priced with the fixed model (every asset at its forward,
every amount discounted on the USD curve), then its option priced by Monte
Carlo on lognormal SPX paths and on the Black-Scholes grid, and its bond on
the Hull-White grid. Then a floating-rate note and a quarterly SPX forward
replayed against the sample history, with the cashflows they paid; then the
book's sensitivities; last, a generated book of a few thousand contracts
priced in one call.

    python -m kestrum.demo
    python -m kestrum.demo --plot american.png
    python -m kestrum.demo --risk risk.png

With --plot it draws an American put on SPX instead: its value across the
spot beside the European put's and the payoff, and the spot below which the
holder exercises, date by date. With --risk it draws the sample book's
key-rate ladder and the American put's delta and gamma across the spot, read
from its final grid. Both need matplotlib (the ``plot`` extra).
"""

from __future__ import annotations

import argparse
from datetime import datetime
from typing import TYPE_CHECKING, Any

import numpy as np

import kestrum
from kestrum._demo_book import book_throughput
from kestrum.contracts import american_option, european_option

if TYPE_CHECKING:
    import pyarrow as pa

PRICING = datetime(2025, 1, 2)

# USD: continuously compounded zero rates; SPX: forward prices, from the
# spot at time 0, where the Black-Scholes grid is centred. Times in years.
SPX_SPOT = 5890.0
MARKET = {
    "USD": kestrum.zero_curve([0.25, 0.5, 1, 2, 5, 10], [0.043, 0.042, 0.040, 0.038, 0.039, 0.041]),
    "SPX": kestrum.forward_curve([0, 0.25, 1, 2, 5, 10], [SPX_SPOT, 5930.0, 6010.0, 6150.0, 6650.0, 7500.0]),
}


def months_after(when: datetime, months: int) -> datetime:
    years, month = divmod(when.month - 1 + months, 12)
    return when.replace(year=when.year + years, month=month + 1)


def bond(coupon: float, years: int, face: float = 100.0) -> list[tuple[datetime, str, str, float, str]]:
    """Semi-annual coupons, the face value with the last one."""
    dates = [months_after(PRICING, 6 * n) for n in range(1, 2 * years + 1)]
    rows = [(date, "bond", "+", face * coupon / 2, "USD") for date in dates]
    return rows + [(dates[-1], "bond", "+", face, "USD")]


# Rows are (time, track, op, quantity, unit); track 0, the first named, is priced.
# A ">" row lets the holder take its value instead of everything after it on
# the track, whichever is worth more.
EXPIRY = datetime(2027, 1, 4)
BOOK = {
    "5-year 4% bond": bond(0.04, 5),
    "SPX forward, strike 6,100 USD": [
        (datetime(2026, 6, 30), "forward", "+", 1.0, "SPX"),
        (datetime(2026, 6, 30), "forward", "+", -6100.0, "USD"),
    ],
    "Better of 1 SPX and 6,000 USD": [
        (EXPIRY, "best of", ">", 1.0, "SPX"),
        (EXPIRY, "best of", "+", 6000.0, "USD"),
    ],
}

# Cashflows (8) and choices (2).
DATASET = kestrum.dataset("USD", MARKET, PRICING, fixed={"FLAGS": 8 | 2})


class Stats:
    """The py_state: keeps whatever the engine sends through set_stat."""

    def __init__(self) -> None:
        self.sent: dict[str, Any] = {}

    def set_stat(self, name: str, value: Any) -> None:
        self.sent[name] = value


def show(name: str, rows: list[tuple[datetime, str, str, float, str]]) -> float:
    events = kestrum.timetable(rows)
    stats = Stats()
    price = kestrum.fixed_price(events, stats, DATASET, {})
    tracks = events.column("track").dictionary.to_pylist()

    print(f"{name:<40}price {price:>12,.4f}")
    print(f"  {'row':>4}  {'date':<10}  {'track':<10}{'present value':>16}")
    flows = sorted(
        (row, track, pv[0]) for track, by_row in stats.sent["CASHFLOW"].items() for row, pv in by_row.items()
    )
    for row, track, pv in flows:
        print(f"  {row:>4}  {rows[row][0]:%Y-%m-%d}  {tracks[track]:<10}{pv:>16,.4f}")
    for row, by_track in sorted(stats.sent["CHOICES"].items()):
        for track, taken in by_track.items():
            _, _, _, quantity, unit = rows[row]
            offer, rest = f"{quantity:g} {unit}", f"the rest of '{tracks[track]}'"
            chosen = f"{offer} over {rest}" if taken[0] else f"{rest} over {offer}"
            print(f"  choice at row {row}: the holder takes {chosen}")
    print()
    return price


OPTION = "Better of 1 SPX and 6,000 USD"
SPX_VOL = 0.18
MC_PATHS = 200_000


def monte_carlo(name: str, rows: list[tuple[datetime, str, str, float, str]]) -> tuple[float, float]:
    """The contract on SPX paths around its forward curve; the price and its
    standard error (antithetic pairs averaged first: they are not independent)."""
    dataset = kestrum.dataset("USD", MARKET, PRICING, mc={"PATHS": MC_PATHS, "SEED": 2025, "FLAGS": 1})
    paths = kestrum.LognormalPaths(dataset, {"SPX": SPX_VOL}, antithetic=True)
    price = kestrum.mc_price(kestrum.timetable(rows), paths, dataset, {})
    pairs = paths.stats["PV_VEC"].reshape(-1, 2).mean(axis=1)
    error = pairs.std(ddof=1) / pairs.size**0.5
    print(f"{name:<40}price {price:>12,.4f}  +/- {error:,.4f} (one standard error)")
    print(f"  {MC_PATHS:,} antithetic lognormal paths, SPX volatility {SPX_VOL:.0%}")
    return price, error


# Daily steps. Black-Scholes nodes span log-spot +-1.5 around today's (about
# six standard deviations over the option's two years); Hull-White nodes span
# +-20% around the short rate that the model fits to the USD curve.
BS_GRID: dict[str, Any] = {"N_X": 400, "MAX_X": 1.5, "TIMESTEP": 1 / 365}
HW_GRID: dict[str, Any] = {"N_X": 200, "MAX_X": 0.2, "TIMESTEP": 1 / 365}
HW_MEANREV, HW_VOL = 0.03, 0.01
BOND = "5-year 4% bond"


def grid_dataset(grid: dict[str, Any], flags: int = 0) -> dict[str, Any]:
    return kestrum.dataset(
        "USD", MARKET, PRICING,
        fd={**grid, "FLAGS": flags},
        bs={"VOL": SPX_VOL, "ASSET": "SPX"},
        hw={"MEANREV": HW_MEANREV, "VOL": HW_VOL},
    )


def grids(fixed: dict[str, float], mc: tuple[float, float]) -> None:
    """The bond and the option on their grids, beside the fixed and Monte Carlo prices."""
    bond = kestrum.fd_hullwhite_price(kestrum.timetable(BOOK[BOND]), None, grid_dataset(HW_GRID), {})
    option = kestrum.fd_blackscholes_price(kestrum.timetable(BOOK[OPTION]), None, grid_dataset(BS_GRID), {})
    mc_price, mc_error = mc
    print(f"{'':<34}{'fixed':>12}{'Monte Carlo':>24}{'grid':>14}")
    print(f"{BOND:<34}{fixed[BOND]:>12,.4f}{'':>24}{bond:>14,.4f}  Hull-White")
    print(f"{OPTION:<34}{fixed[OPTION]:>12,.4f}{mc_price:>14,.4f} +/- {mc_error:<5.2f}{option:>14,.4f}  Black-Scholes")
    print(f"  Hull-White: mean reversion {HW_MEANREV:.0%}, volatility {HW_VOL:.0%}, "
          f"{2 * HW_GRID['N_X'] + 1} short-rate nodes")
    print(f"  Black-Scholes: SPX volatility {SPX_VOL:.0%}, {2 * BS_GRID['N_X'] + 1} log-spot nodes; daily steps on both")


PUT_STRIKE = 6000.0


def american_put() -> tuple[np.ndarray, np.ndarray, np.ndarray, list[datetime], np.ndarray]:
    """The put exercisable at every daily grid time up to EXPIRY, and its
    European twin, on the Black-Scholes grid. Returns the spot at each node,
    both values there today, the exercise dates and, for each, the highest
    spot at which the holder exercises (NaN where nowhere)."""
    american = american_option("put", "SPX", "USD", PUT_STRIKE, EXPIRY, PRICING, BS_GRID["TIMESTEP"])
    european = european_option("put", "SPX", "USD", PUT_STRIKE, EXPIRY)
    on_american, on_european = Stats(), Stats()
    kestrum.fd_blackscholes_price(american, on_american, grid_dataset(BS_GRID, flags=1 | 2), {})  # PV_VEC, CHOICES
    kestrum.fd_blackscholes_price(european, on_european, grid_dataset(BS_GRID, flags=1), {})
    # Node 0 is the top of the grid, MAX_X above today's log-spot.
    n_x, max_x = BS_GRID["N_X"], BS_GRID["MAX_X"]
    spots = SPX_SPOT * np.exp(max_x - np.arange(2 * n_x + 1) * (max_x / n_x))
    times = american.column("time")
    dates, boundary = [], []
    for row, by_track in sorted(on_american.sent["CHOICES"].items()):
        exercised = np.flatnonzero(by_track[0])  # track 0, the option
        dates.append(times[row].as_py())
        boundary.append(spots[exercised[0]] if exercised.size else np.nan)
    return spots, on_american.sent["PV_VEC"], on_european.sent["PV_VEC"], dates, np.array(boundary)


def _matplotlib(option: str) -> None:
    try:
        import matplotlib
    except ImportError:
        raise SystemExit(f"{option} needs matplotlib: pip install 'kestrum[plot]' (or pip install matplotlib)") from None
    matplotlib.use("Agg")


def plot(path: str) -> None:
    _matplotlib("--plot")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    spots, american, european, dates, boundary = american_put()
    shown = (spots >= 0.5 * PUT_STRIKE) & (spots <= 1.5 * PUT_STRIKE)
    s = spots[shown]
    figure, (values, exercise) = plt.subplots(1, 2, figsize=(12, 4.8), constrained_layout=True)
    figure.suptitle(f"American put on SPX, strike {PUT_STRIKE:,.0f} USD, expiring {EXPIRY:%Y-%m-%d}: "
                    f"Black-Scholes grid, volatility {SPX_VOL:.0%}")

    values.plot(s, american[shown], label="American")
    values.plot(s, european[shown], "--", label="European")
    values.plot(s, np.maximum(PUT_STRIKE - s, 0.0), ":", color="grey", label="exercise now: K - S")
    values.axvline(SPX_SPOT, color="black", linewidth=0.6, label="spot today")
    values.set(title=f"Value on {PRICING:%Y-%m-%d}", xlabel="SPX spot (USD)", ylabel="value (USD)")
    values.legend()

    exercise.fill_between(dates, boundary, spots[shown].min(), alpha=0.25, label="exercise")
    exercise.plot(dates, boundary, label="highest spot exercised")
    exercise.axhline(PUT_STRIKE, color="grey", linestyle=":", label="strike")
    exercise.set(title="Early-exercise boundary", xlabel="exercise date", ylabel="SPX spot (USD)",
                 ylim=(spots[shown].min(), 1.1 * PUT_STRIKE))
    exercise.xaxis.set_major_formatter(mdates.ConciseDateFormatter(exercise.xaxis.get_major_locator()))
    exercise.legend(loc="lower right")
    figure.savefig(path, dpi=120)
    plt.close(figure)

    today = BS_GRID["N_X"]  # the middle node, at today's spot
    print(f"American put {american[today]:,.4f}, European {european[today]:,.4f} at spot {SPX_SPOT:,.0f}; "
          f"exercise today below {boundary[0]:,.0f}. Drawn to {path}")


# --- sensitivities ------------------------------------------------------------------


def book_table() -> pa.Table:
    """BOOK as one events table keyed by the contracts' names."""
    import pyarrow as pa

    return pa.concat_tables([
        pa.Table.from_batches([kestrum.timetable(rows)]).append_column("contract", pa.array([name] * len(rows)))
        for name, rows in BOOK.items()
    ])


def book_risk() -> pa.Table:
    """The sample book's sensitivities under the fixed model."""
    return kestrum.risk.sensitivities(book_table(), kestrum.dataset("USD", MARKET, PRICING), model="fixed")


def show_risk() -> None:
    table = book_risk()
    rows = table.to_pylist()
    figures = {(r["contract"], r["measure"]): r["value"] for r in rows if r["measure"] != "key_rate"}
    print(f"{'':<34}{'delta SPX':>12}{'gamma SPX':>12}{'theta/day':>12}{'dv01':>12}")
    for name in BOOK:
        # Rounding's leftovers print as 0, not -0.0000.
        cells = [figures.get((name, m)) for m in ("delta", "gamma", "theta", "dv01")]
        print(f"{name:<34}" + "".join(f"{'':>12}" if v is None else f"{v if abs(v) >= 5e-5 else 0.0:>12,.4f}"
                                      for v in cells))
    ladder: dict[str, float] = {}
    for r in rows:
        if r["measure"] == "key_rate":
            ladder[r["factor"]] = ladder.get(r["factor"], 0.0) + r["value"]
    print("  book key rates (USD per bp): " + ", ".join(
        f"{factor.split('@')[1]} {value if abs(value) >= 5e-5 else 0.0:,.4f}" for factor, value in ladder.items()))
    print("  delta per 1 SPX, gamma per SPX squared; a day on with the curves held in calendar time; "
          "dv01 for +1bp on every USD zero rate")


def american_greeks() -> tuple[np.ndarray, np.ndarray, np.ndarray, kestrum.risk.GridGreeks]:
    """The American put's delta and gamma at every inner node of its final
    grid, against the spot there, and what grid_greeks reads at the centre."""
    american = american_option("put", "SPX", "USD", PUT_STRIKE, EXPIRY, PRICING, BS_GRID["TIMESTEP"])
    read = kestrum.risk.grid_greeks(american, grid_dataset(BS_GRID), model="blackscholes")
    dx = BS_GRID["MAX_X"] / BS_GRID["N_X"]
    v, s = read.values, read.state[1:-1]
    # Node 0 is the top: the node above node i is i - 1.
    v_x = (v[:-2] - v[2:]) / (2 * dx)
    v_xx = (v[:-2] - 2 * v[1:-1] + v[2:]) / (dx * dx)
    return s, v_x / s, (v_xx - v_x) / (s * s), read


def plot_risk(path: str) -> None:
    _matplotlib("--risk")
    import matplotlib.pyplot as plt

    rows = book_risk().to_pylist()
    nodes = [r["factor"] for r in rows if r["measure"] == "key_rate" and r["contract"] == BOND]
    figure, (ladder, greeks) = plt.subplots(1, 2, figsize=(12, 4.8), constrained_layout=True)
    figure.suptitle(f"Sensitivities on {PRICING:%Y-%m-%d}")
    # Stacked: gains upwards from 0, losses downwards.
    above, below = np.zeros(len(nodes)), np.zeros(len(nodes))
    for name in BOOK:
        values = np.array([next((r["value"] for r in rows if r["contract"] == name and r["factor"] == node
                                 and r["measure"] == "key_rate"), 0.0) for node in nodes])
        ladder.bar(range(len(nodes)), values, bottom=np.where(values < 0, below, above), label=name)
        above += np.maximum(values, 0.0)
        below += np.minimum(values, 0.0)
    ladder.set_xticks(range(len(nodes)), [node.split("@")[1] for node in nodes])
    ladder.set(title="Sample book: key rates, fixed model", xlabel="USD curve node",
               ylabel="value change for +1bp at the node (USD)")
    ladder.legend()

    s, delta, gamma, read = american_greeks()
    shown = (s >= 0.6 * PUT_STRIKE) & (s <= 1.4 * PUT_STRIKE)
    greeks.plot(s[shown], delta[shown], label="delta")
    greeks.set(title=f"American put, strike {PUT_STRIKE:,.0f}: from its final grid", xlabel="SPX spot (USD)",
               ylabel="delta")
    greeks.axvline(SPX_SPOT, color="black", linewidth=0.6)
    twin = greeks.twinx()
    twin.plot(s[shown], gamma[shown], color="tab:orange", label="gamma")
    twin.set_ylabel("gamma (per USD)")
    lines = greeks.get_lines()[:1] + twin.get_lines()
    greeks.legend(lines, [line.get_label() for line in lines], loc="center right")
    figure.savefig(path, dpi=120)
    plt.close(figure)
    print(f"American put at spot {SPX_SPOT:,.0f}: delta {read.delta:.4f}, gamma {read.gamma:.6f}, "
          f"theta {read.theta:.4f} a day. Drawn to {path}")


# Replayed against kestrum.history.sample(): SPX closes and USD3M fixings, 2023-2024.
REPLAY_DATES = [datetime(2023, 3, 31, 22), datetime(2023, 6, 30, 22), datetime(2023, 9, 29, 22),
                datetime(2023, 12, 29, 22), datetime(2024, 3, 28, 22), datetime(2024, 6, 28, 22),
                datetime(2024, 9, 30, 22), datetime(2024, 12, 31, 22)]
FORWARD_STRIKE = 3500.0


def replayed_contracts() -> pa.RecordBatch:
    """A 100 USD note paying a quarter of the day's USD3M fixing each quarter,
    its face with the last; and one SPX against 3,500 USD each quarter."""
    rows = []
    for when in REPLAY_DATES:
        rows += [(when, "note", "+", 100.0 * 0.25, "USD3M"),
                 (when, "forward", "+", 1.0, "SPX"), (when, "forward", "+", -FORWARD_STRIKE, "USD")]
    rows.append((REPLAY_DATES[-1], "note", "+", 100.0, "USD"))
    return kestrum.timetable(rows, tracks=["note", "forward"])


def backtest() -> None:
    events = replayed_contracts()
    history = kestrum.history.sample()
    kestrum.backtest_py(events, history, {}, "USD")
    table = kestrum.cashflow_table(history.stats["CASHFLOW"], events)
    print(f"{'paid':<18}{'track':<10}{'row':>5}{'amount':>14}")
    for track, row, when, amount in zip(*(table.column(c).to_pylist() for c in ("track", "row", "time", "amount"))):
        print(f"{when:%Y-%m-%d %H:%M}  {track:<10}{row:>5}{amount:>14,.4f}")
    totals: dict[str, float] = {}
    for track, amount in zip(table.column("track").to_pylist(), table.column("amount").to_pylist()):
        totals[track] = totals.get(track, 0.0) + amount
    print("  paid in all: " + ", ".join(f"{track} {total:,.4f} USD" for track, total in totals.items()))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m kestrum.demo",
        description="Prices a sample book under each model, or draws an American put or the book's risk."
    )
    parser.add_argument("--plot", metavar="FILE.png", help="draw an American put's value and exercise boundary")
    parser.add_argument("--risk", metavar="FILE.png",
                        help="draw the book's key-rate ladder and an American put's delta and gamma across the spot")
    args = parser.parse_args(argv)
    if args.plot:
        plot(args.plot)
    if args.risk:
        plot_risk(args.risk)
    if args.plot or args.risk:
        return
    print(f"Fixed model, pricing date {PRICING:%Y-%m-%d}, base currency USD\n")
    fixed = {name: show(name, rows) for name, rows in BOOK.items()}
    print(f"{'Book':<40}price {sum(fixed.values()):>12,.4f}\n")
    print("Monte Carlo model\n")
    mc = monte_carlo(OPTION, BOOK[OPTION])
    print("\nGrid models\n")
    grids(fixed, mc)
    print("\nBacktest on the sample history (SPX closes, USD3M fixings)\n")
    backtest()
    print("\nSensitivities of the book, fixed model\n")
    show_risk()
    print("\nA generated book in one call\n")
    book_throughput()


if __name__ == "__main__":
    main()
