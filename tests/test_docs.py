"""Every code example of the documentation site runs, and prints what its page says.

The convention, for the pages in docs/: each fenced ``python`` block is an
example. The blocks of one page run in order in one namespace, as a reader's
session would. A fenced ``text`` block right after an example holds what the
example prints, exactly (trailing blanks aside; options such as
``title="Output"`` may follow the language); an example without one must
print nothing. An HTML comment ``<!-- requires: NAME -->`` just before an
example (invisible on the site) marks a feature the installed package may not
have yet, or an optional dependency that an interpreter may lack (dask has no
free-threaded build): while it is absent the example is skipped, not failed. The
extraction lives in docs_pages.py, which scripts/docs-examples shares.
"""

from __future__ import annotations

import contextlib
import functools
import importlib.util
import io
import traceback
from datetime import datetime

import pytest

import kestrum
from docs_pages import DOCS, Example, blocks, page_examples, pages, parse


@functools.cache
def _has_to_pricing_ts() -> bool:
    """Whether the grids take FD TO_PRICING_TS: with it, a bond one day away
    and a timestep of a year is discounted over that day; without it, the
    roll-back never moves from the bond's own date and the price is 1."""
    data = {
        "BASE": "USD",
        "ASSETS": {"USD": kestrum.zero_curve([1.0], [0.05])},
        "PRICING_TS": 0,
        "FD": {"N_X": 2, "MAX_X": 0.1, "TIMESTEP": 1.0, "TO_PRICING_TS": True},
        "HW": {"MEANREV": 0.0, "VOL": 0.0},
    }
    bond = kestrum.timetable([(datetime(1970, 1, 2), "bond", "+", 1.0, "USD")])
    return kestrum.fd_hullwhite_price(bond, None, data, {}) < 1.0


class _Forwards:
    """A path state with no paths of its own: every asset at its forward."""

    def advance(self, x: float) -> None:
        return None

    def get_value(self, name: str) -> None:
        return None

    def set_stat(self, name: str, value: object) -> None:
        pass


@functools.cache
def _has_exercise() -> bool:
    """Whether Monte Carlo reads MC EXERCISE: an engine that does refuses
    its other keys without it, one that does not ignores them."""
    data = {"BASE": "USD", "ASSETS": {"USD": kestrum.zero_curve([1.0], [0.05])}, "PRICING_TS": 0,
            "MC": {"PATHS": 1, "SEED": 1, "TRAINING_PATHS": 1}}
    bond = kestrum.timetable([(datetime(1970, 1, 2), "bond", "+", 1.0, "USD")])
    try:
        kestrum.mc_price(bond, _Forwards(), data, {})
    except RuntimeError:
        return True
    return False


FEATURES = {
    "to_pricing_ts": _has_to_pricing_ts,
    "exercise": _has_exercise,
    "conform": lambda: hasattr(kestrum, "conform"),  # casts foreign Arrow types
    "dask": lambda: importlib.util.find_spec("dask") is not None,
    "pandas": lambda: importlib.util.find_spec("pandas") is not None,
}


EXAMPLES = page_examples()


def _normal(text: str) -> str:
    return "\n".join(line.rstrip() for line in text.strip("\n").split("\n"))


class _Session:
    """One page's namespace, and how far its examples have run."""

    def __init__(self):
        self.namespace = {"__name__": "__docs__"}
        self.ran = 0
        self.broken: str | None = None


_SESSIONS: dict[str, _Session] = {}


def _run(example: Example, namespace: dict) -> str:
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        # Padded so that a traceback names the line of the page.
        exec(compile("\n" * example.line + example.code, str(DOCS / example.page), "exec"), namespace)
    return out.getvalue()


def _missing(example: Example) -> list[str]:
    return [name for name in example.requires if not FEATURES[name]()]


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.id for e in EXAMPLES])
def test_example_prints_what_the_page_says(example):
    on_page = [e for e in EXAMPLES if e.page == example.page]
    index = on_page.index(example)
    session = _SESSIONS.setdefault(example.page, _Session())
    # Run alone (pytest -k), an example first needs the ones before it.
    while session.ran < index and session.broken is None:
        earlier = on_page[session.ran]
        session.ran += 1
        if not _missing(earlier):
            try:
                _run(earlier, session.namespace)
            except Exception:
                session.broken = earlier.id
    if session.broken is not None:
        pytest.fail(f"an earlier example on the page, {session.broken}, failed")
    session.ran = index + 1
    missing = _missing(example)
    if missing:
        pytest.skip(f"needs {', '.join(missing)}, which this installation lacks")
    try:
        printed = _run(example, session.namespace)
    except Exception:
        session.broken = example.id
        pytest.fail(f"{example.id} raised:\n{traceback.format_exc()}")
    expected = "" if example.output is None else example.output
    assert _normal(printed) == _normal(expected), f"{example.id} printed something else"


def test_python_is_fenced_as_python():
    # Another tag (py, pycon, python3) would show the code but never run it.
    tags = {block.language for path in pages() for block in blocks(path.read_text(encoding="utf-8"), path.name)}
    assert tags & {"py", "pycon", "python3", "ipython"} == set()


def test_every_required_feature_is_one_the_suite_can_detect():
    # A misspelt name would skip its example for ever.
    unknown = {(e.id, name) for e in EXAMPLES for name in e.requires if name not in FEATURES}
    assert not unknown


@pytest.mark.parametrize(
    "text, expected",
    [
        # Output attaches to the example right before it; other blocks are prose.
        ("```python\nprint(1)\n```\n```text\n1\n```\n", [("print(1)\n", "1", ())]),
        ('```python\nprint(1)\n```\n\n```text title="Output"\n1\n```\n', [("print(1)\n", "1", ())]),
        ("```python\nx = 1\n```\n\nSome words.\n\n```text\n1\n```\n", [("x = 1\n", None, ())]),
        ("```sh\nmake docs\n```\n```python\npass\n```\n", [("pass\n", None, ())]),
        ("<!-- requires: conform, to_pricing_ts -->\n\n```python\npass\n```\n",
         [("pass\n", None, ("conform", "to_pricing_ts"))]),
        ("<!-- requires: conform -->\nWords.\n```python\npass\n```\n", [("pass\n", None, ())]),
    ],
)
def test_parse(text, expected):
    assert [(e.code, e.output, e.requires) for e in parse(text)] == expected


def test_an_unclosed_block_is_an_error():
    with pytest.raises(ValueError, match="page:2: the block is never closed"):
        parse("Words.\n```python\nprint(1)\n")


def test_output_comparison_ignores_only_trailing_blanks():
    assert _normal("a  \nb\n\n") == _normal("\na\nb")
    assert _normal(" a") != _normal("a")
