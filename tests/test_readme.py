"""The README's examples run as written and do what their comments say."""

import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def examples():
    return re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


def test_readme_examples_run_in_order():
    blocks = examples()
    assert len(blocks) >= 2
    namespace = {}  # later examples build on earlier ones, as a reader's session would
    prices = []
    for block in blocks:
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(block, str(README), "exec"), namespace)
        prices.append(namespace["price"])
    # With volatility, holding the choice is worth more than its fixed value.
    assert prices[1] > prices[0]


def test_first_example_takes_the_better_of_the_two():
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(examples()[0], namespace)
    # 100 USD discounted for a year beats the SPX forward of 97.81.
    assert round(namespace["price"], 2) == 97.04
