"""Bumped sensitivities of Bermudan swaptions on the Hull-White grid, at the
sizes kestrum.grid_settings proposes for pricing and for risk (risk=True).

    python benchmarks/risk_grid_sizes.py

A choice is made node by node, so a swaption's price moves in small steps
as a bump carries its exercise boundary across nodes, and a difference over
a bump shorter than the spacing reads those steps. Twelve swaptions (three
shapes, payer and receiver, on a flat curve and on a nine-node one) are
measured at both sizes: how far the key-rate ladder misses dv01, and how
far dv01 and vega are from those on a grid with sixteen times the pricing
nodes (all with the 1bp and 1e-4 bumps of kestrum.risk). Last, the largest
of each at each size. No timing: this measures accuracy, and takes a few
minutes.
"""

import itertools
from datetime import datetime

import kestrum
from kestrum import contracts, risk

PRICING = datetime(2025, 1, 2)
MEAN_REVERSION, VOL = 0.05, 0.01
CURVES = {
    "flat": ([0.5, 15.0], [0.03, 0.03]),
    "9 nodes": ([0.25, 0.5, 1, 2, 3, 5, 7, 10, 15], [0.028, 0.029, 0.030, 0.031, 0.032, 0.033, 0.034, 0.035, 0.036]),
}


def shapes():
    """(name, exercise dates, fixed dates, strike): annual fixed legs."""
    fixed = [datetime(2025 + n, 1, 2) for n in range(2, 7)]
    yield "1y into 5y", [datetime(2026, 1, 2), *fixed[:3]], fixed, 0.03
    fixed = [datetime(2025 + n, 1, 2) for n in range(3, 8)]
    yield "2y into 5y", [datetime(2027, 1, 2), *fixed[:3]], fixed, 0.033
    fixed = [datetime(2025 + n, 7, 2) for n in range(1, 11)]
    yield "1y into 10y", [datetime(2026, 1, 2), *fixed[:6]], fixed, 0.035


def figures(swaption, curve, fd):
    data = kestrum.dataset("USD", {"USD": kestrum.zero_curve(*curve)}, PRICING, fd=fd,
                           hw={"MEANREV": MEAN_REVERSION, "VOL": VOL})
    rows = risk.sensitivities(swaption, data, model="hullwhite", by=None, measures=["vega", "dv01", "key_rate"])
    got = {}
    for row in rows.to_pylist():
        if row["error"] is not None:
            raise SystemExit(f"a bump failed: {row['error']}")
        got[row["measure"]] = got.get(row["measure"], 0.0) + row["value"]
    return got["dv01"], got["key_rate"], got["vega"]


def main():
    worst = {size: [0.0, 0.0, 0.0] for size in ("pricing", "risk")}
    print(f"{'':<34}{'pricing sizes':^33}{'risk sizes':^33}")
    print(f"{'swaption':<34}" + f"{'N_X':>6}{'ladder':>9}{'dv01':>9}{'vega':>9}" * 2)
    for (curve_name, curve), (shape, exercises, fixed, strike), kind in itertools.product(
            CURVES.items(), shapes(), ("payer", "receiver")):
        swaption = contracts.bermudan_swaption(kind, "USD", strike, exercises, fixed, 1, notional=100.0)
        years = (fixed[-1] - PRICING).days / 365
        pricing = kestrum.grid_settings(years, VOL, mean_reversion=MEAN_REVERSION)
        ref_dv01, _, ref_vega = figures(swaption, curve, {**pricing, "N_X": 16 * pricing["N_X"]})
        line = f"{f'{kind} {shape}, {curve_name}':<34}"
        for size, fd in (("pricing", pricing),
                         ("risk", kestrum.grid_settings(years, VOL, mean_reversion=MEAN_REVERSION, risk=True))):
            dv01, ladder, vega = figures(swaption, curve, fd)
            misses = [abs(ladder - dv01) / abs(dv01), abs(dv01 - ref_dv01) / abs(ref_dv01),
                      abs(vega - ref_vega) / abs(ref_vega)]
            worst[size] = [max(a, b) for a, b in zip(worst[size], misses)]
            line += f"{fd['N_X']:>6}" + "".join(f"{m:>9.1e}" for m in misses)
        print(line, flush=True)
    for size, (ladder, dv01, vega) in worst.items():
        print(f"largest at the {size} sizes: the ladder misses dv01 by {ladder:.1e}; dv01 is {dv01:.1e} and vega "
              f"{vega:.1e} from the grid with 16 times the nodes")


if __name__ == "__main__":
    main()
