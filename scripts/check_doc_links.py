#!/usr/bin/env python3
"""Checks that the manual's links lead somewhere.

The manual is README.md, CONTRIBUTING.md, docs/*.md and python/README.md.
Every relative link and image in them must name a file or folder that
exists, and every `#anchor` must be the anchor of a heading in the file it
points into (the file itself for a bare `#anchor`), made the way the
repository's web view makes them: lower case, punctuation dropped, spaces as
hyphens, a repeated heading numbered -1, -2, ... Links to other sites are not
followed. Links inside code (fenced or indented blocks, `inline` spans) are
not links.

    scripts/check_doc_links.py [ROOT]

prints one line per broken link (file, line, link, what is wrong) and exits
with status 1, or prints how many links it checked and exits with 0.
"""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[([^\]]*)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def manual_files(root):
    """The manual's files, relative to root, in a fixed order."""
    files = ["README.md", "CONTRIBUTING.md"]
    files += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    files.append(os.path.join("python", "README.md"))
    return [f for f in files if os.path.isfile(os.path.join(root, f))]


def prose_lines(text):
    """(line number, line) of the lines that are not code, inline code spans blanked out."""
    in_fence = False
    in_list = False
    previous_blank = True
    in_indented_code = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        blank = not line.strip()
        indented = line.startswith("    ") or line.startswith("\t")
        if blank:
            previous_blank = True
            continue
        if indented and (in_indented_code or (previous_blank and not in_list)):
            in_indented_code = True
            previous_blank = False
            continue
        in_indented_code = False
        if LIST_ITEM.match(line):
            in_list = True
        elif not indented and previous_blank:
            in_list = False
        previous_blank = False
        yield number, re.sub(r"(`+)(?:(?!\1).)+?\1", lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """The anchor the web view gives a heading's text."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def check(root):
    """(problems, number of links checked)."""
    problems = []
    checked = 0
    anchor_cache = {}

    def anchors_of(path):
        if path not in anchor_cache:
            anchor_cache[path] = heading_anchors(read(path))
        return anchor_cache[path]

    for name in manual_files(root):
        path = os.path.join(root, name)
        for number, line in prose_lines(read(path)):
            for m in LINK.finditer(line):
                target = m.group(2)
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                checked += 1
                where, _, anchor = target.partition("#")
                goal = os.path.normpath(os.path.join(os.path.dirname(path), where)) if where else path
                shown = os.path.relpath(goal, root)
                if not os.path.exists(goal):
                    problems.append(f"{name}:{number}: link {target}: there is no {shown}")
                    continue
                if not anchor:
                    continue
                if not goal.endswith(".md") or not os.path.isfile(goal):
                    problems.append(f"{name}:{number}: link {target}: {shown} is not a Markdown file, "
                                    f"so it has no anchor #{anchor}")
                elif anchor not in anchors_of(goal):
                    problems.append(f"{name}:{number}: link {target}: no heading of {shown} "
                                    f"has the anchor #{anchor}")
    return problems, checked


def heading_lines(text):
    """The headings of a Markdown text outside code, with their code spans."""
    in_fence = False
    for line in text.split("\n"):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if not in_fence:
            m = HEADING.match(line)
            if m:
                yield m.group(2)


def heading_anchors(text):
    seen = {}
    found = set()
    for heading in heading_lines(text):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    problems, checked = check(root)
    for p in problems:
        print(p)
    files = len(manual_files(root))
    if problems:
        print(f"{len(problems)} of {checked} links in {files} files lead nowhere")
        return 1
    print(f"{checked} links in {files} files resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
