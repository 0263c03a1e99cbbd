"""The README's examples run as written and do what their comments say."""

import contextlib
import io
import pathlib
import re

from kestrum.market import discount_factor, forward_value

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def examples():
    return re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


def stated_output(block):
    """The comment lines that end an example: what it prints, line for line."""
    lines = block.rstrip("\n").split("\n")
    stated = []
    while lines and lines[-1].startswith("# "):
        stated.insert(0, lines.pop()[2:])
    return stated


def test_readme_examples_run_in_order():
    blocks = examples()
    assert len(blocks) >= 2
    namespace = {}  # later examples build on earlier ones, as a reader's session would
    prices = []
    for block in blocks:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, str(README), "exec"), namespace)
        prices.append(namespace["price"])
        if stated_output(block):
            assert out.getvalue().rstrip("\n").split("\n") == stated_output(block)
    # With volatility, holding the choice is worth more than its fixed value.
    assert prices[1] > prices[0]


def test_first_example_takes_the_better_of_the_two():
    block = examples()[0]
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(block, namespace)
    # Its comment: the price, 100 USD discounted for a year, and the SPX
    # forward for that day, which the 100 USD beat.
    stated = re.search(r"# ([\d.]+): 100 USD in a year beats 1 SPX \(forward ([\d.]+)\)", block)
    assert stated is not None
    price, data = namespace["price"], namespace["dataset"]
    assert f"{price:.2f}" == stated.group(1)
    assert price == 100.0 * discount_factor(data, 1.0)
    assert f"{forward_value(data, 'SPX', 1.0):.2f}" == stated.group(2)
    assert forward_value(data, "SPX", 1.0) < 100.0
