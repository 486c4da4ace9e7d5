#!/usr/bin/env python3
"""Checks that every relative link and image in the project's Markdown files resolves: the file
or folder it names exists, and a #fragment names a heading of the page it points to (as GitHub
makes the anchors). Links to other sites are not fetched.

    scripts/check-doc-links.py            exit 1 and list the broken links, if any
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SKIP_DIRS = {"node_modules", "build", "dist", ".git"}
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")


def markdown_files():
    for path in sorted(ROOT.rglob("*.md")):
        if not any(part in SKIP_DIRS or part.startswith(".") for part in path.relative_to(ROOT).parts[:-1]):
            yield path


def prose_lines(path):
    """The lines outside fenced and indented code blocks, code spans blanked."""
    fenced = False
    previous_blank = True
    for number, line in enumerate(path.read_text(encoding="utf-8").split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        indented = line.startswith("    ") and previous_blank and not line.lstrip().startswith(("-", "*", "|"))
        previous_blank = line.strip() == "" or (indented and previous_blank)
        if fenced or indented:
            continue
        yield number, CODE_SPAN.sub("", line)


def anchors(path):
    """GitHub's anchors of the page's headings: lower case, punctuation dropped, spaces to hyphens,
    a repeated heading numbered from 1."""
    seen = {}
    out = set()
    fenced = False
    for line in path.read_text(encoding="utf-8").split("\n"):
        if FENCE.match(line):
            fenced = not fenced
        if fenced:
            continue
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", lambda m: m.group(1) or "", heading.group(1))
        slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def main():
    broken = []
    for page in markdown_files():
        for number, line in prose_lines(page):
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # https:, mailto: ...
                    continue
                path_part, _, fragment = target.partition("#")
                linked = (page.parent / path_part).resolve() if path_part else page
                where = f"{page.relative_to(ROOT)}:{number}: {target}"
                if not linked.exists():
                    broken.append(f"{where}: no such file")
                elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                    broken.append(f"{where}: no heading #{fragment} in {linked.relative_to(ROOT)}")
    for line in broken:
        print(line, file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
