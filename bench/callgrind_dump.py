"""Reads callgrind's output files: the instructions each function spent
itself (exclusive) and, beside them, what its calls spent (so that a
function's inclusive count is the sum of both, for functions that do not
call themselves)."""
import collections
import re


class CDump:
    def __init__(self):
        self.trigger = None  # the client request's dump name, if any
        self.own = collections.Counter()    # (object, function) -> instructions
        self.calls = collections.Counter()  # (object, function) -> its calls' instructions
        self.total = 0

    def inclusive(self, function):
        """Inclusive instructions of the functions named exactly so."""
        return sum(c for (_, fn), c in self.own.items() if fn == function) + \
            sum(c for (_, fn), c in self.calls.items() if fn == function)


def read(path, names=None):
    """One file's counts. names keeps the compressed names' table; files of
    one run may share it."""
    names = {} if names is None else names
    dump = CDump()
    ob, fn, call = None, None, False
    positions = 1  # columns ahead of the counts: "line", or "instr line"

    def resolve(kind, rest):
        m = re.match(r"\((\d+)\)(?:\s+(.*))?$", rest)
        if not m:
            return rest
        k = (kind, m.group(1))
        if m.group(2) is not None:
            names[k] = m.group(2)
        return names.get(k, rest)

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
            elif line.startswith("desc: Trigger: Client Request: "):
                dump.trigger = line.split(": ", 3)[3]
            elif line.startswith("ob="):
                ob = resolve("ob", line[3:])
            elif line.startswith("fn="):
                fn = resolve("fn", line[3:])
            elif line.startswith("cob="):
                resolve("ob", line[4:])
            elif line.startswith("cfn="):
                resolve("fn", line[4:])
            elif line.startswith("calls="):
                call = True  # the next cost line is the call's, not fn's own
            elif line.startswith("summary:") or line.startswith("totals:"):
                dump.total = max(dump.total, int(line.split()[1]))
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if len(parts) > positions:
                    (dump.calls if call else dump.own)[(ob, fn)] += int(parts[positions])
                call = False
    if not dump.total:
        dump.total = sum(dump.own.values())
    return dump
