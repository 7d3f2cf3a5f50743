#!/usr/bin/env python3
"""Checks the command lines of README.md's and docs/*.md's code blocks
against what the project's scripts and zq-host accept, so that a block
goes stale loudly:

- `scripts/NAME ...`: the script exists (check_doc_paths.py checks that)
  and takes every --option shown (the option is spelt in its source);
  `--with NAME` names a package list scripts/debian-packages-NAME.txt,
  `--arch` one of x86_64, amd64, i386, and scripts/test's `--stage` one of
  its stages. Options of scripts/demo that it does not take itself go to
  `zq-host demo` and are checked there.
- `zq-host ...` (also `build/bin/zq-host`): the sub-command is one of its
  --help, and every --option is in the --help of that sub-command or of
  zq-host itself.
- `ctest --test-dir DIR`: DIR is a build folder a script writes, and a
  `scripts/setup` line before it in the same block that builds DIR
  passes `--with test` (without it the build has no tests). Every ctest
  line runs the tests in parallel (`-j N`): one at a time the suite takes
  minutes longer, and nothing says so.
- `sudo COMMAND`: a command that needs root is shown as root runs it; the
  text says "as root" and gives sudo as the other way, since a minbase
  root or a container has no sudo.
- `zq-host push FILE...` (and `dump push`): each FILE is a file of the
  repository or one of the demo's samples (`DIR/samples/sample-NN.png`,
  DIR the demo's folder: `build/zq-host-demo`, `build-i386/zq-host-demo`,
  or the `--out` of a demo or scripts/demo line above it in the block), so that the
  reader has it.
- `chromium FILE`: chromium refuses to run as root without `--no-sandbox`,
  so the line gives that option when root runs it (through `id -u`), and
  only then.

Words in [brackets] and placeholders count as optional text: their
options are checked, their values are not. What it cannot check, and
why: commands that install or need root (apt, dpkg), the compiler lines
(the README's host is built and run by the readme_host test), pkg-config
lines and what chromium shows (they need installed packages), CMake's -D options
(any name is accepted), and the output shown under a command.

    check_doc_commands.py REPO_ROOT [ZQ_HOST]

Without ZQ_HOST the zq-host lines are not checked (said on one line).
Prints each file, line and problem, and exits 1 if any.
"""
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_doc_paths  # noqa: E402

ARCHES = {"x86_64", "amd64", "i386"}
OPTION = re.compile(r"^--?[A-Za-z][\w-]*")


def words_of(line):
    """The words of a shell line, comment dropped; brackets, ellipses and a
    leading "$ " prompt taken off."""
    line = line.strip()
    if line.startswith("$ "):
        line = line[2:]
    try:
        words = shlex.split(line, comments=True)
    except ValueError:
        words = line.split("#", 1)[0].split()
    cleaned = []
    for word in words:
        word = word.strip("[]")
        if word.endswith("..."):
            word = word[:-3].rstrip("]")
        if word:
            cleaned.append(word)
    return cleaned


def commands_of(line):
    """Each simple command of a line: its words after sudo and VAR=value."""
    for part in re.split(r"&&|\|\||;|\|(?![\w-])", line):
        words = words_of(part)
        while words and (words[0] == "sudo" or re.match(r"^[A-Z_][A-Z0-9_]*=", words[0])):
            words = words[1:]
        if words:
            yield words


def options(words):
    """(option, value or None) for each --option word, --x=y split."""
    for index, word in enumerate(words):
        match = OPTION.match(word)
        if not match or word.startswith("-D"):
            continue
        name = match.group(0)
        if "=" in word:
            yield name, word.split("=", 1)[1]
        else:
            value = words[index + 1] if index + 1 < len(words) else None
            yield name, value if value is not None and not value.startswith("-") else None


def placeholder(value):
    return value is None or bool(re.match(r"^[A-Z][A-Z0-9_]*$|^<.*>$", value))


class ZqHostHelp:
    """zq-host's sub-commands and the options of each, from its --help."""

    def __init__(self, program):
        self.program = program
        self.cache = {}
        self.with_value = set()

    def help_options(self, *path):
        if path not in self.cache:
            text = subprocess.run([self.program, *path, "--help"], capture_output=True, text=True,
                                  timeout=30).stdout
            opts = set()
            subs = set()
            section = None
            for line in text.splitlines():
                if re.match(r"^\S.*:$", line):
                    section = line[:-1].lower()
                    continue
                match = re.match(r"^\s+(\S+)(?: ([A-Z][A-Z0-9_]*)(?!\S))?", line)
                if not match:
                    continue
                if section == "options":
                    names = [name for name in match.group(1).split(",") if name.startswith("-")]
                    opts.update(names)
                    if match.group(2):  # "--module PATH": the next word is its value
                        self.with_value.update(names)
                elif section == "subcommands":
                    subs.add(match.group(1))
            self.cache[path] = (opts, subs)
        return self.cache[path]


def check_zq_host(words, zq_host):
    problems = []
    top_options, subcommands = zq_host.help_options()
    path = []
    rest = words[1:]
    skip = False
    for word in rest:
        if skip or word.startswith("-"):
            skip = "=" not in word and word in zq_host.with_value
            continue
        if word in subcommands:
            path.append(word)
            subcommands = zq_host.help_options(*path)[1]
            continue
        break
    if not path and not any(w in ("--help", "-h", "--version") for w in rest):
        return [f"zq-host: no sub-command in: {' '.join(words)}"]
    allowed = set(top_options)
    for depth in range(1, len(path) + 1):
        allowed |= zq_host.help_options(*path[:depth])[0]
    for name, _ in options(rest):
        if name not in allowed and not re.match(r"^-v+$", name):
            problems.append(f"zq-host {' '.join(path)}: no option {name}")
    return problems


def script_stages(root):
    with open(os.path.join(root, "scripts", "test"), encoding="utf-8") as script:
        match = re.search(r'^known="([^"]*)"', script.read(), re.M)
    return set(match.group(1).split()) if match else set()


def build_folders(root):
    """The build folders the scripts write: build, build-i386, build-asan..."""
    folders = set()
    scripts = os.path.join(root, "scripts")
    for name in os.listdir(scripts):
        path = os.path.join(scripts, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as script:
                folders.update(re.findall(r"(?<![\w/-])(build(?:-[a-z0-9]+)*)(?![\w-])", script.read()))
    return folders


def setup_folder(words):
    """The build folder of a scripts/setup line and whether it has --with test."""
    arch, tests, index, positional = "x86_64", False, 1, []
    while index < len(words):
        word = words[index]
        if word in ("--arch", "--with") and index + 1 < len(words):
            if word == "--arch":
                arch = words[index + 1]
            elif "test" in words[index + 1].split("|"):
                tests = True
            index += 2
            continue
        if word.startswith("--arch="):
            arch = word.split("=", 1)[1]
        elif word.startswith("--with="):
            tests = tests or "test" in word.split("=", 1)[1].split("|")
        elif not word.startswith("-"):
            positional.append(word)
        index += 1
    folder = positional[0] if positional and not placeholder(positional[0]) else (
        "build-i386" if arch == "i386" else "build")
    return folder.rstrip("/"), tests


def check_script(root, words, zq_host):
    problems = []
    script = words[0][2:] if words[0].startswith("./") else words[0]
    path = os.path.join(root, script)
    if not os.path.isfile(path):
        return problems  # check_doc_paths.py reports it
    with open(path, encoding="utf-8", errors="replace") as source:
        text = source.read()
    name = os.path.basename(script)
    for option, value in options(words[1:]):
        if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text):
            if name == "demo" and zq_host is not None:
                problems += check_zq_host(["zq-host", "demo", option], zq_host)
            elif name != "demo":
                problems.append(f"{script}: no option {option}")
            continue
        if placeholder(value):
            continue
        for choice in value.split("|"):
            if option == "--with" and not os.path.isfile(
                    os.path.join(root, "scripts", f"debian-packages-{choice}.txt")):
                problems.append(f"{script}: --with {choice}: no scripts/debian-packages-{choice}.txt")
            elif option == "--arch" and choice not in ARCHES:
                problems.append(f"{script}: --arch {choice}: not one of {', '.join(sorted(ARCHES))}")
            elif option == "--stage" and name == "test" and choice not in script_stages(root):
                problems.append(f"{script}: --stage {choice}: no such stage")
    return problems


def sudo_commands(line):
    """The commands of a line that begin with sudo."""
    for part in re.split(r"&&|\|\||;|\|(?![\w-])", line):
        words = words_of(part)
        if words and words[0] == "sudo":
            yield words


SAMPLE = re.compile(r"^(.+)/samples/sample-(\d\d|\*)\.png$")


def check_push_files(root, words, demo_folders):
    """The FILEs of a zq-host push or dump push line that the reader lacks."""
    rest = words[1:]
    try:
        at = rest.index("push")
    except ValueError:
        return []
    if rest[:at] not in ([], ["dump"]) and not all(w.startswith("-") for w in rest[:at] if w != "dump"):
        return []
    problems = []
    skip = False
    for word in rest[at + 1:]:
        if skip:
            skip = False
            continue
        if word.startswith("-"):
            skip = "=" not in word and word in ("--ports", "--out", "--capacity", "--module")
            continue
        if placeholder(word) or word.upper() == word:
            continue
        sample = SAMPLE.match(word)
        if sample and sample.group(1).rstrip("/") in demo_folders:
            continue
        if os.path.isfile(os.path.join(root, word)):
            continue
        problems.append(f"zq-host push {word}: no such file in the repository, nor one of the "
                        "demo's samples (DIR/samples/sample-NN.png)")
    return problems


def check_block(root, block, zq_host, folders):
    """(offset, problem) for each stale command of one code block."""
    problems = []
    built = {}  # folder -> built with the tests
    # The demo's folders: where scripts/demo writes, and any demo --out above.
    demo_folders = {"build/zq-host-demo", "build-i386/zq-host-demo"}
    for offset, line in enumerate(block.split("\n")):
        for words in sudo_commands(line):
            problems.append((offset, f"sudo {' '.join(words[1:])}: show the command as root runs "
                             "it, say \"as root\" and give sudo in the text"))
        for words in commands_of(line):
            command = words[0]
            found = []
            if command == "chromium" or command.endswith("/chromium"):
                if "--no-sandbox" not in line or "id -u" not in line:
                    found.append("chromium: as root it needs --no-sandbox; give it when root runs "
                                 "the line (\"$(id -u)\") and only then")
            if ((command == "zq-host" or command.endswith("/zq-host")) and "demo" in words) or \
                    command.endswith("scripts/demo"):
                for option, value in options(words[1:]):
                    if option == "--out" and not placeholder(value):
                        demo_folders.add(value.rstrip("/"))
            if command == "zq-host" or command.endswith("/zq-host"):
                found += check_push_files(root, words, demo_folders)
            if command.startswith(("scripts/", "./scripts/")):
                found += check_script(root, words, zq_host)
                if command.endswith("scripts/setup"):
                    folder, tests = setup_folder(words)
                    built[folder] = tests
            elif command == "zq-host" or command.endswith("/zq-host"):
                if zq_host is not None:
                    found += check_zq_host(words, zq_host)
            elif command == "ctest":
                if not any(w == "-j" or re.match(r"^-j\d+$|^--parallel(=|$)", w) for w in words[1:]):
                    found.append(f"{' '.join(words)}: runs one test at a time; give -j N")
                for option, value in options(words[1:]):
                    if option != "--test-dir" or placeholder(value):
                        continue
                    folder = value.rstrip("/").split("/")[0]
                    if folder not in folders:
                        found.append(f"ctest --test-dir {value}: no script writes {folder}/")
                    elif built.get(value.rstrip("/")) is False:
                        found.append(f"ctest --test-dir {value}: the scripts/setup line above builds "
                                     "it without --with test, so it has no tests")
            problems += [(offset, problem) for problem in found]
    return problems


def check_file(root, path, zq_host, folders):
    with open(path, encoding="utf-8") as doc:
        text = doc.read()
    name = os.path.relpath(path, root)
    problems = []
    for kind, start, block in check_doc_paths.split_blocks(text):
        if kind == "code":
            problems += [f"{name}:{start + offset}: {problem}"
                         for offset, problem in check_block(root, block, zq_host, folders)]
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit("usage: check_doc_commands.py REPO_ROOT [ZQ_HOST]")
    root = os.path.abspath(argv[1])
    zq_host = ZqHostHelp(argv[2]) if len(argv) == 3 else None
    if zq_host is None:
        print("no zq-host given: its command lines are not checked")
    folders = build_folders(root)
    files = check_doc_paths.doc_files(root)
    problems = []
    for path in files:
        problems += check_file(root, path, zq_host, folders)
    for problem in problems:
        print(problem)
    print(f"checked the commands of {len(files)} files: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
