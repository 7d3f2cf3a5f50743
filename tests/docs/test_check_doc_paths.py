#!/usr/bin/env python3
"""Cases for check_doc_paths.py: each writes one README into a small
repository of its own and says which problems the check must report."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_paths  # noqa: E402

DOC = """# Title

## The host's own spellings, `GloalFilterInital`

Text.
"""

# (what, README text, the problems' tails; empty when the text is right)
CASES = [
    ("existing paths in code and links", "`scripts/test` and [doc](docs/a.md), [x](docs/a.md#title)\n", []),
    ("a missing script", "run `scripts/nosuch`\n", ["no such path: scripts/nosuch"]),
    ("a missing path in an indented block", "Run\n\n    scripts/test --x\n    tests/gone.sh DIR\n",
     ["README.md:4: no such path: tests/gone.sh"]),
    ("a missing path in a fenced block", "```sh\nscripts/none\n```\n", ["README.md:2: no such path: scripts/none"]),
    ("build outputs and installed paths are not repository paths",
     "`build/bin/zq-host`, `out/packages/`, `/usr/lib/x`, `lib/old/`\n", []),
    ("placeholders match any name", "`tests/TARGET/`, `tests/<group>/case.cpp`, `tests/support/...`\n", []),
    ("a placeholder with nothing behind it", "`docs/TARGET/x.md`\n", ["no such path: docs/TARGET/x.md"]),
    ("a missing linked file", "[gone](docs/gone.md)\n", ["link to a missing file: docs/gone.md"]),
    ("a missing heading", "[bad](docs/a.md#nowhere)\n", ["link to a missing heading: docs/a.md#nowhere"]),
    ("a heading with code and an apostrophe",
     "[ok](docs/a.md#the-hosts-own-spellings-gloalfilterinital)\n", []),
    ("a heading of the same file", "## Here\n\n[ok](#here) [bad](#there)\n",
     ["link to a missing heading: #there"]),
    ("web links are not followed", "[web](https://example.invalid/x)\n", []),
    ("a link inside code is not a link", "`[x](docs/gone.md)`\n", []),
    ("a code span across lines reads as words, as Markdown shows it", "see `tests/\nnosuch.cpp` and\n`tests/support/x.py`\n",
     ["README.md:3: no such path: tests/support/x.py"]),
]


class CheckDocPaths(unittest.TestCase):
    def make_repo(self, readme):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for folder in ("docs", "scripts", "tests/support", "tests/unit", "build/bin"):
            os.makedirs(os.path.join(root, folder))
        for name, text in (("docs/a.md", DOC), ("scripts/test", ""), ("tests/unit/case.cpp", ""),
                           (".gitignore", "/build*/\n/out/\n"), ("README.md", readme)):
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        return root

    def test_cases(self):
        for what, readme, expected in CASES:
            with self.subTest(what):
                root = self.make_repo(readme)
                top = check_doc_paths.repo_top_level(root)
                self.assertNotIn("build", top)
                problems = []
                for path in check_doc_paths.doc_files(root):
                    problems += check_doc_paths.check_file(root, path, top)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, tail in zip(problems, expected):
                    self.assertTrue(problem.endswith(tail), (problem, tail))

    def test_exit_status(self):
        self.assertEqual(check_doc_paths.main(["x", self.make_repo("`scripts/test`\n")]), 0)
        self.assertEqual(check_doc_paths.main(["x", self.make_repo("`scripts/gone`\n")]), 1)


if __name__ == "__main__":
    unittest.main()
