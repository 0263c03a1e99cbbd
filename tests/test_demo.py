"""The demo: the main job's grid prices and the American put it draws."""

import re
import sys

import numpy as np
import pytest

import kestrum
from kestrum import demo
from kestrum._time import to_millis


def numbers_after(name, text):
    """The numbers on the line that starts with name."""
    line = next(line for line in text.splitlines() if line.startswith(name))
    return [float(n.replace(",", "")) for n in re.findall(r"[\d,]*\d\.\d+", line[len(name):])]


def test_main_job_prints_grid_prices_beside_fixed_and_monte_carlo(capsys):
    demo.main([])
    out = capsys.readouterr().out
    grid_section = out.split("Grid models", 1)[1].split("Backtest", 1)[0]
    fixed, grid = numbers_after(demo.BOND, grid_section)
    # Hull-White is fitted to the curve; a grid ending a day after the
    # pricing date would be a day's discounting (1e-4) too high.
    assert grid == pytest.approx(fixed, rel=1e-5)
    fixed, mc, error, grid = numbers_after(demo.OPTION, grid_section)
    assert grid > fixed  # the choice's time value
    assert abs(grid - mc) < 4 * error
    # The replay: three rows a quarter and the note's face; the note pays a
    # quarter of the day's fixing on 100.
    replay = out.split("Backtest", 1)[1]
    assert len(re.findall(r"^\d{4}-\d\d-\d\d \d\d:\d\d ", replay, re.M)) == 3 * len(demo.REPLAY_DATES) + 1
    history = kestrum.history.sample()
    note = 100.0 + sum(25.0 * history.get_value("USD3M", to_millis(when)) for when in demo.REPLAY_DATES)
    assert f"note {note:,.4f} USD" in replay


def test_american_put_from_the_grid_statistics():
    spots, american, european, dates, boundary = demo.american_put()
    near = (spots > 0.5 * demo.PUT_STRIKE) & (spots < 1.5 * demo.PUT_STRIKE)
    payoff = np.maximum(demo.PUT_STRIKE - spots, 0.0)
    assert np.all(american[near] >= european[near])
    assert np.all(american[near] >= payoff[near] - 1e-9)
    # Exercise dates run up to the expiry; there the holder exercises at
    # every spot below the strike, earlier only further below it.
    assert dates[-1].replace(tzinfo=None) == demo.EXPIRY
    assert boundary[-1] == spots[spots < demo.PUT_STRIKE].max()
    assert np.all(boundary < demo.PUT_STRIKE)
    assert boundary[0] < boundary[-1] - 1000.0


def test_main_job_prints_the_books_sensitivities(capsys):
    demo.show_risk()
    lines = capsys.readouterr().out.splitlines()

    def signed(start):
        line = next(line for line in lines if line.startswith(start))[len(start):]
        return [float(n.replace(",", "")) for n in re.findall(r"-?[\d,]*\d\.\d+", line)]

    (theta, dv01), (delta, _, _, forward_dv01) = signed(demo.BOND), signed("SPX forward, strike 6,100 USD")
    ladder = signed("  book key rates")  # tenor, value, tenor, value, ...: the values
    assert len(ladder) == len(demo.MARKET["USD"][1][0])
    # The bond's dv01 and the forward's add up to the book's key rates.
    assert sum(ladder) == pytest.approx(dv01 + forward_dv01, abs=2e-4)
    assert theta > 0 and dv01 < 0 and 0.9 < delta < 1.0


def test_american_greeks_across_the_spot():
    spots, delta, gamma, read = demo.american_greeks()
    centre = demo.BS_GRID["N_X"] - 1  # the inner nodes start at node 1
    assert (delta[centre], gamma[centre]) == (read.delta, read.gamma)
    near = (spots > 0.6 * demo.PUT_STRIKE) & (spots < 1.4 * demo.PUT_STRIKE)
    # A put's delta runs from -1 where it is exercised up towards 0.
    # (Central differences of K - S read -(1 + dx^2 / 6).)
    assert np.all(np.diff(delta[near]) <= 1e-9) and delta[near].min() == pytest.approx(-1.0, rel=1e-5)
    assert np.all(gamma[near] >= -1e-12)


@pytest.mark.parametrize("option", ["--plot", "--risk"])
def test_plot_writes_a_png(tmp_path, capsys, option):
    pytest.importorskip("matplotlib")
    path = tmp_path / "drawn.png"
    demo.main([option, str(path)])
    assert path.read_bytes().startswith(b"\x89PNG")
    assert str(path) in capsys.readouterr().out


@pytest.mark.parametrize("option", ["--plot", "--risk"])
def test_plot_without_matplotlib_says_what_is_missing(tmp_path, monkeypatch, option):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes the import fail
    with pytest.raises(SystemExit, match=f"{option} needs matplotlib"):
        demo.main([option, str(tmp_path / "drawn.png")])
    assert not (tmp_path / "american.png").exists()
