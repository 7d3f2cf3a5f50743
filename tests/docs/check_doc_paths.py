#!/usr/bin/env python3
"""Checks that README.md and docs/*.md name only things that exist.

- Every relative link [text](target) must point at an existing file or
  folder, and its #anchor at a heading of the file it names (anchors made
  as GitHub makes them).
- Every repository path the text names, in `inline code` or in a code
  block, must exist. A word is taken for a repository path when it has a
  "/" and its first component is a top-level entry of the repository that
  .gitignore does not ignore: so `scripts/test` and `tests/support/` are
  checked, while build outputs (`build/bin/zq-host`, `out/packages/`),
  installed paths (`/usr/lib/...`) and paths relative to something else
  (`lib/old-string-abi/`) are not. Placeholders match any name: a component
  in capitals (`TARGET`, `DIR`), in <angle brackets>, or with a "*"; from a
  "..." component on nothing more is checked.

    check_doc_paths.py REPO_ROOT

Prints each file, line and missing path or link, and exits 1 if any.
"""
import fnmatch
import glob
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
INLINE_CODE = re.compile(r"(`+)(.+?)\1", re.DOTALL)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
PLACEHOLDER = re.compile(r"^(<[^>]*>|[A-Z][A-Z0-9_]*)$")
STRIP = "'\"()[],;:"


def doc_files(root):
    files = [os.path.join(root, "README.md")]
    files += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    return [f for f in files if os.path.isfile(f)]


def repo_top_level(root):
    """Top-level names of the repository, without those .gitignore ignores."""
    ignored = []
    try:
        with open(os.path.join(root, ".gitignore"), encoding="utf-8") as gitignore:
            for line in gitignore:
                pattern = line.strip()
                if not pattern or pattern.startswith(("#", "!")):
                    continue
                pattern = pattern.strip("/")
                if "/" not in pattern:
                    ignored.append(pattern)
    except FileNotFoundError:
        pass
    return {name for name in os.listdir(root)
            if name != ".git" and not any(fnmatch.fnmatch(name, p) for p in ignored)}


def anchor(heading, seen):
    """GitHub's anchor for a heading: lower case, punctuation dropped,
    spaces as hyphens, a repeat numbered."""
    slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
    count = seen.get(slug, 0)
    seen[slug] = count + 1
    return slug if count == 0 else f"{slug}-{count}"


def split_blocks(text):
    """Yields (kind, first_line_number, text) for prose paragraphs and code
    blocks (fenced, or indented by four spaces after a blank line)."""
    kind, start, lines = None, 0, []
    in_fence = False
    previous_blank = True

    def flush():
        if lines:
            yield kind, start, "\n".join(lines)

    for number, line in enumerate(text.splitlines(), 1):
        if in_fence:
            if line.strip().startswith("```"):
                in_fence = False
                yield from flush()
                kind, lines = None, []
            else:
                lines.append(line)
            continue
        if line.strip().startswith("```"):
            yield from flush()
            in_fence, kind, start, lines = True, "code", number + 1, []
            continue
        if not line.strip():
            if kind == "prose":
                yield from flush()
                kind, lines = None, []
            elif kind == "code":
                lines.append("")
            previous_blank = True
            continue
        is_code = line.startswith("    ") and (previous_blank or kind == "code")
        wanted = "code" if is_code else "prose"
        if kind != wanted:
            yield from flush()
            kind, start, lines = wanted, number, []
        lines.append(line)
        previous_blank = False
    if in_fence:
        raise ValueError("a fenced code block is never closed")
    yield from flush()


def headings(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8") as doc:
            text = doc.read()
        seen, anchors = {}, set()
        for kind, _, block in split_blocks(text):
            if kind != "prose":
                continue
            for line in block.splitlines():
                match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
                if match:
                    anchors.add(anchor(match.group(1), seen))
        cache[path] = anchors
    return cache[path]


def path_exists(root, word):
    """Whether a repository path, placeholders and all, names something."""
    pattern = root
    for component in word.split("/"):
        if component == "":
            continue
        if component.startswith("..."):
            break
        if PLACEHOLDER.match(component):
            component = "*"
        pattern = os.path.join(pattern, re.sub(r"<[^>]*>", "*", component))
    return bool(glob.glob(pattern))


def repo_paths(words, top_level):
    for word in words:
        word = word.strip(STRIP)
        if word.startswith("./"):
            word = word[2:]
        if "/" in word and word.split("/", 1)[0] in top_level:
            yield word


def check_file(root, path, top_level):
    problems = []
    with open(path, encoding="utf-8") as doc:
        text = doc.read()
    here = os.path.dirname(path)
    name = os.path.relpath(path, root)
    for kind, start, block in split_blocks(text):
        if kind == "code":
            for offset, line in enumerate(block.split("\n")):
                for word in repo_paths(line.split(), top_level):
                    if not path_exists(root, word):
                        problems.append(f"{name}:{start + offset}: no such path: {word}")
            continue
        for match in INLINE_CODE.finditer(block):
            line = start + block.count("\n", 0, match.start())
            for word in repo_paths(match.group(2).split(), top_level):
                if not path_exists(root, word):
                    problems.append(f"{name}:{line}: no such path: {word}")
        prose = INLINE_CODE.sub(lambda m: " " * len(m.group(0)), block)
        for match in LINK.finditer(prose):
            line = start + block.count("\n", 0, match.start())
            target = match.group(1)
            if SCHEME.match(target):
                continue
            file_part, _, fragment = target.partition("#")
            linked = os.path.normpath(os.path.join(here, file_part)) if file_part else path
            if not os.path.exists(linked):
                problems.append(f"{name}:{line}: link to a missing file: {target}")
            elif fragment and (not linked.endswith(".md") or fragment not in headings(linked)):
                problems.append(f"{name}:{line}: link to a missing heading: {target}")
    return problems


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: check_doc_paths.py REPO_ROOT")
    root = os.path.abspath(argv[1])
    top_level = repo_top_level(root)
    files = doc_files(root)
    if not files:
        sys.exit(f"{root}: no README.md and no docs/*.md")
    problems = []
    for path in files:
        problems += check_file(root, path, top_level)
    for problem in problems:
        print(problem)
    print(f"checked {len(files)} files: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
