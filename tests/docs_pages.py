"""The examples of the documentation pages in docs/: read here for
tests/test_docs.py, which runs them (its docstring gives the convention), and
for scripts/docs-examples, which type-checks them.
"""

from __future__ import annotations

import re
import textwrap
from dataclasses import dataclass
from pathlib import Path

DOCS = Path(__file__).resolve().parent.parent / "docs"
# An opening fence: the language, then options such as title="Output".
FENCE = re.compile(r"^```\s*([\w-]*)(?:\s+[^`]*)?$")
REQUIRES = re.compile(r"^<!--\s*requires:\s*([\w ,]+?)\s*-->$")


@dataclass(frozen=True)
class Example:
    page: str
    line: int  # of the opening fence, 1-based
    code: str
    output: str | None  # None: the example prints nothing
    requires: tuple[str, ...]

    @property
    def id(self) -> str:
        return f"{self.page}:{self.line}"


@dataclass(frozen=True)
class Block:
    language: str
    line: int  # of the opening fence, 1-based
    body: str
    requires: tuple[str, ...]  # from a marker comment just before it
    adjacent: bool  # nothing but blank lines since the previous block closed


def blocks(text: str, page: str) -> list[Block]:
    """Every fenced block of a page, in order."""
    lines = text.split("\n")
    found: list[Block] = []
    closed = -1  # index of the line that closed the previous block
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i].strip())
        if opening is None:
            i += 1
            continue
        start = i
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            i += 1
        if i == len(lines):
            raise ValueError(f"{page}:{start + 1}: the block is never closed")
        before = [line.strip() for line in lines[closed + 1:start] if line.strip()]
        marker = REQUIRES.match(before[-1]) if before else None
        requires = tuple(name.strip() for name in marker.group(1).split(",")) if marker else ()
        body = textwrap.dedent("\n".join(lines[start + 1:i]))  # a block may sit indented in a list or a note
        found.append(Block(opening.group(1), start + 1, body, requires,
                           closed >= 0 and not before))
        closed = i
        i += 1
    return found


def parse(text: str, page: str = "page") -> list[Example]:
    """The examples of a page, in order."""
    found = blocks(text, page)
    examples = []
    for block, after in zip(found, found[1:] + [None]):
        if block.language != "python":
            continue
        output = after.body if after and after.language == "text" and after.adjacent else None
        examples.append(Example(page, block.line, block.body + "\n", output, block.requires))
    return examples


def pages() -> list[Path]:
    return sorted(DOCS.glob("*.md"))


def page_examples() -> list[Example]:
    found = []
    for path in pages():
        found += parse(path.read_text(encoding="utf-8"), path.name)
    return found
