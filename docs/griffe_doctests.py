"""A griffe extension for the API reference: the package's docstrings carry
doctest examples as plain ``>>>`` lines, which Markdown would read as nested
quotes (and their brackets as links). Each run of them, with the output lines
that follow, becomes a fenced ``pycon`` block before the docstring is parsed.

mkdocs.yml loads this file by path; it is not a page of the site.
"""

from __future__ import annotations

from typing import Any

import griffe

_FENCE = "```"


def fence_doctests(text: str) -> str:
    """``text`` with every doctest run (``>>>`` and ``...`` lines and the
    output up to the next blank line) inside a fenced block. Text already
    inside a fence is left alone, so the rewrite is idempotent."""
    out: list[str] = []
    lines = text.split("\n")
    in_fence = in_doctest = False
    indent = ""
    for line in lines:
        stripped = line.lstrip()
        if in_doctest:
            if stripped and line.startswith(indent):
                out.append(line)
                continue
            out.append(indent + _FENCE)
            in_doctest = False
        if stripped.startswith(_FENCE):
            in_fence = not in_fence
        elif not in_fence and stripped.startswith(">>>"):
            indent = line[: len(line) - len(stripped)]
            # Markdown needs a blank line before a fence that follows a paragraph.
            if out and out[-1].strip():
                out.append("")
            out.append(indent + _FENCE + "pycon")
            in_doctest = True
        out.append(line)
    if in_doctest:
        out.append(indent + _FENCE)
    return "\n".join(out)


class FenceDoctests(griffe.Extension):
    def on_object(self, *, obj: griffe.Object, **kwargs: Any) -> None:
        if obj.docstring is not None:
            obj.docstring.value = fence_doctests(obj.docstring.value)
