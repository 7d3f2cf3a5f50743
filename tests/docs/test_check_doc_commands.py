#!/usr/bin/env python3
"""Cases for check_doc_commands.py: each writes one README into a small
repository of its own, beside a stand-in zq-host that prints a help, and
says which problems the check must report."""
import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_commands  # noqa: E402

SETUP = """#!/bin/sh
# scripts/setup [--arch x86_64|i386] [--with NAME]... [BUILD_DIR]
case "$1" in --arch) ;; --with) ;; esac
"""
TEST = """#!/bin/sh
known=" build fresh "
case "$1" in --stage) ;; esac
"""
DEMO = """#!/bin/sh
case "$1" in --arch) ;; esac
exec build/bin/zq-host demo "$@"
"""
# What the stand-in prints for `zq-host [SUB...] --help`.
ZQ_HOST = """#!/usr/bin/env python3
import sys
sub = " ".join(a for a in sys.argv[1:] if a != "--help")
print("zq-host: a stand-in.")
print("Options:")
print("  -h,--help                   help")
if sub == "":
    print("  --module PATH               module")
    print("  --version                   versions")
    print("  -v,--verbose                more")
    print("Subcommands:")
    print("  fetch                       fetch")
    print("  demo                        demo")
    print("  push                        push")
elif sub == "push":
    print("  --ports N                   ports")
elif sub == "fetch":
    print("  --out DIR                   folder")
    print("  --port-id N                 port")
elif sub == "demo":
    print("  --ports N                   ports")
    print("  --out DIR                   folder")
"""

# (what, README text, the problems' tails; empty when the text is right)
CASES = [
    ("lines as the scripts and zq-host take them",
     "    scripts/setup --arch i386 --with test [BUILD_DIR]\n    ctest --test-dir build-i386 -j 4\n"
     "    scripts/test --stage fresh\n    build/bin/zq-host -v fetch URL --out DIR   # a comment\n"
     "    $ zq-host --module x.so demo --ports 3\n    scripts/demo --arch i386 --ports 2\n", []),
    ("a ctest of a build made without the tests",
     "    scripts/setup --arch i386\n    ctest --test-dir build-i386 -j4\n",
     ["README.md:2: ctest --test-dir build-i386: the scripts/setup line above builds it without "
      "--with test, so it has no tests"]),
    ("a ctest of a folder no script writes", "    ctest --test-dir build-nowhere --parallel 4\n",
     ["README.md:1: ctest --test-dir build-nowhere: no script writes build-nowhere/"]),
    ("an option a script lacks", "    scripts/setup --fast\n", ["scripts/setup: no option --fast"]),
    ("a package list that is not there", "    scripts/setup --with gone build\n",
     ["scripts/setup: --with gone: no scripts/debian-packages-gone.txt"]),
    ("an architecture of none", "    scripts/setup --arch arm64\n",
     ["scripts/setup: --arch arm64: not one of amd64, i386, x86_64"]),
    ("a stage of none", "    scripts/test --stage nosuch\n", ["scripts/test: --stage nosuch: no such stage"]),
    ("a demo option zq-host's demo lacks", "    scripts/demo --rounds 3\n",
     ["zq-host demo: no option --rounds"]),
    ("a zq-host option of another sub-command", "    zq-host demo --port-id 3\n",
     ["zq-host demo: no option --port-id"]),
    ("a zq-host line without a sub-command", "    zq-host --out x\n", ["zq-host: no sub-command in: zq-host --out x"]),
    ("zq-host's output lines are no commands", "    zq-host: port 1: --bogus was not expected\n", []),
    ("commands after variables and &&", "    ZQ_JOBS=2 scripts/setup --with test && zq-host fetch --bad\n",
     ["zq-host fetch: no option --bad"]),
    ("a ctest one test at a time", "    ctest --test-dir build --output-on-failure\n",
     ["ctest --test-dir build --output-on-failure: runs one test at a time; give -j N"]),
    ("a command shown with sudo", "    sudo apt install ./x.deb && sudo ZQ_JOBS=2 scripts/setup\n",
     ["sudo apt install ./x.deb: show the command as root runs it, say \"as root\" and give sudo in the text",
      "sudo ZQ_JOBS=2 scripts/setup: show the command as root runs it, say \"as root\" and give sudo in the text"]),
    ("pushed files the reader has: the repository's, the demo's samples",
     "    zq-host push scripts/setup build/zq-host-demo/samples/sample-01.png FILE...\n"
     "    zq-host demo --out d && zq-host push d/samples/sample-*.png\n"
     "    scripts/demo --out e\n    zq-host push e/samples/sample-02.png\n", []),
    ("pushed files the reader lacks",
     "    zq-host push a.jpg elsewhere/samples/sample-01.png\n",
     ["zq-host push a.jpg: no such file in the repository, nor one of the demo's samples (DIR/samples/sample-NN.png)",
      "zq-host push elsewhere/samples/sample-01.png: no such file in the repository, nor one of the demo's "
      "samples (DIR/samples/sample-NN.png)"]),
    ("chromium as root and not",
     "    chromium $([ \"$(id -u)\" -ne 0 ] || echo --no-sandbox) page.html\n    chromium page.html\n",
     ["README.md:2: chromium: as root it needs --no-sandbox; give it when root runs the line "
      "(\"$(id -u)\") and only then"]),
]


class CheckDocCommands(unittest.TestCase):
    def make_repo(self, readme):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "scripts"))
        for name, text in (("scripts/setup", SETUP), ("scripts/test", TEST), ("scripts/demo", DEMO),
                           ("scripts/sanitize", "# build-asan/ build-i386\n"),
                           ("scripts/debian-packages-test.txt", ""), ("zq-host", ZQ_HOST),
                           ("README.md", readme)):
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        zq_host = os.path.join(root, "zq-host")
        os.chmod(zq_host, os.stat(zq_host).st_mode | stat.S_IXUSR)
        return root, zq_host

    def test_cases(self):
        for what, readme, expected in CASES:
            with self.subTest(what):
                root, zq_host = self.make_repo(readme)
                folders = check_doc_commands.build_folders(root)
                problems = check_doc_commands.check_file(
                    root, os.path.join(root, "README.md"), check_doc_commands.ZqHostHelp(zq_host), folders)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, tail in zip(problems, expected):
                    self.assertTrue(problem.endswith(tail), (problem, tail))

    def test_exit_status(self):
        root, zq_host = self.make_repo("    scripts/test --stage build\n")
        self.assertEqual(check_doc_commands.main(["x", root, zq_host]), 0)
        root, zq_host = self.make_repo("    scripts/test --stage gone\n")
        self.assertEqual(check_doc_commands.main(["x", root, zq_host]), 1)


if __name__ == "__main__":
    unittest.main()
