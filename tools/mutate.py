#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A mutation sweep: which small changes to tilmor's own code no test notices.

Each mutant is one first-order change to one line of a source file: a
condition negated, && and || swapped, a comparison moved by one, a
`return true`/`false` swapped, a call statement deleted, or an integer
constant moved by one. Mutants are drawn with a fixed seed, in proportion
to each file's size, then built and tested in clones of the commit at HEAD
(one clone per job, each change put back before the next), and the report
says per file how many compiled, how many failed a row and how many passed
every row, and quotes every survivor with its file:line.

CONTRIBUTING.md says how to run it, how long it takes, and how to read a
survivor. Standard library only.
"""

import argparse
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

DEFAULT_FILES = ["app/*.cc", "header/*.cc", "support/host_posix.cc", "support/cp850.cc"]
DEFAULT_LABEL = "^posix$"
DEFAULT_EXCLUDE = "^(slow|tree|builds|windows)$"


@dataclass
class Mutant:
    path: str  # relative to the tree
    line: int  # 1-based
    operator: str
    original: str  # the line as it was, without its newline
    mutated: str
    outcome: str = ""  # "not built", "killed", "survived", or "" before it ran
    killer: str = ""  # the first row that failed


# --- Where the operators apply ---------------------------------------------


def masked_lines(text):
    """The file's lines with comments, string and character literals and
    preprocessor lines blanked out (same lengths), so that patterns only
    match code. Raw strings are not expected in this code base."""
    out = []
    in_block = False
    for line in text.split("\n"):
        chars = list(line)
        i = 0
        if not in_block and line.lstrip().startswith("#"):
            out.append(" " * len(line))
            continue
        while i < len(chars):
            if in_block:
                if line.startswith("*/", i):
                    chars[i] = chars[i + 1] = " "
                    i += 2
                    in_block = False
                else:
                    chars[i] = " "
                    i += 1
                continue
            c = chars[i]
            if line.startswith("//", i):
                for j in range(i, len(chars)):
                    chars[j] = " "
                break
            if line.startswith("/*", i):
                in_block = True
                chars[i] = chars[i + 1] = " "
                i += 2
                continue
            if c in "\"'":
                # A digit separator (1'000) is not a character literal.
                if c == "'" and i > 0 and line[i - 1].isalnum():
                    i += 1
                    continue
                j = i + 1
                while j < len(chars) and line[j] != c:
                    j += 2 if line[j] == "\\" else 1
                for k in range(i + 1, min(j, len(chars))):
                    chars[k] = " "
                i = j + 1
                continue
            i += 1
        out.append("".join(chars))
    return out


def matching_paren(code, start):
    """Index of the ')' closing the '(' at `start`, or -1 within the line."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


COMPARISONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
CALL_STATEMENT = re.compile(r"^(\s*)((?:::)?[A-Za-z_][\w:]*(?:(?:\.|->)[A-Za-z_]\w*)*)\s*\(")
KEYWORDS = {"return", "if", "while", "for", "switch", "case", "do", "else", "delete", "throw", "sizeof", "static_assert"}
INTEGER = re.compile(r"(?<![\w.'])(\d[\d']*)(?![\w.'])")


def sites_in_line(line, code, previous):
    """Every (operator, mutated line) for one line; `code` is its mask and
    `previous` the mask of the last line before it with code on it."""
    found = []

    def edit(start, end, text):
        return line[:start] + text + line[end:]

    # A condition negated: if (...) and while (...), when it closes on the line.
    for m in re.finditer(r"\b(if|while)\s*\(", code):
        open_at = m.end() - 1
        close_at = matching_paren(code, open_at)
        if close_at > open_at + 1:
            inner = line[open_at + 1 : close_at]
            found.append(("negate condition", edit(open_at + 1, close_at, "!(" + inner + ")")))
    for m in re.finditer(r"&&|\|\|", code):
        found.append(("swap &&/||", edit(m.start(), m.end(), "||" if m.group() == "&&" else "&&")))
    # Binary comparisons stand between spaces; template brackets and shifts do not.
    for m in re.finditer(r"(?<= )(<=|>=|<|>)(?= )", code):
        found.append(("comparison by one", edit(m.start(), m.end(), COMPARISONS[m.group()])))
    for m in re.finditer(r"\breturn (true|false);", code):
        flipped = "false" if m.group(1) == "true" else "true"
        found.append(("swap return bool", edit(m.start(1), m.end(1), flipped)))
    # A call statement deleted: the whole line is `f(...);` (a member or
    # qualified name allowed), nothing assigned; an empty statement remains.
    m = CALL_STATEMENT.match(code)
    starts = previous.rstrip()[-1:] in ("", ";", "{", "}", ":", ")")
    if m and starts and m.group(2).split("::")[0] not in KEYWORDS:
        open_at = m.end() - 1
        close_at = matching_paren(code, open_at)
        if close_at > 0 and code[close_at + 1 :].strip() == ";":
            found.append(("delete call", m.group(1) + ";"))
    for m in INTEGER.finditer(code):
        digits = m.group(1).replace("'", "")
        octal = len(digits) > 1 and digits.startswith("0")
        value = int(digits, 8 if octal else 10)
        for moved in (value + 1, value - 1):
            if moved >= 0:
                written = "0" + format(moved, "o") if octal else str(moved)
                found.append(("constant by one", edit(m.start(1), m.end(1), written)))
    return found


def mutants_of(path, text):
    lines = text.split("\n")
    result = []
    previous = ""
    for number, (line, code) in enumerate(zip(lines, masked_lines(text)), start=1):
        for operator, mutated in sites_in_line(line, code, previous):
            if mutated != line:
                result.append(Mutant(path, number, operator, line, mutated))
        if code.strip():
            previous = code
    return result


def sample(tree, patterns, count, seed):
    """`count` mutants over the files, each file's share in proportion to its size."""
    files = sorted({f for p in patterns for f in glob.glob(os.path.join(tree, p))})
    if not files:
        sys.exit("mutate.py: no source file matches " + " ".join(patterns))
    texts = {}
    for f in files:
        with open(f, encoding="utf-8") as handle:
            texts[os.path.relpath(f, tree)] = handle.read()
    total = sum(len(t) for t in texts.values())
    # Largest remainder, so that the shares add up to `count`.
    exact = {f: count * len(t) / total for f, t in texts.items()}
    share = {f: int(v) for f, v in exact.items()}
    for f in sorted(exact, key=lambda f: exact[f] - share[f], reverse=True)[: count - sum(share.values())]:
        share[f] += 1
    rng = random.Random(seed)
    chosen = []
    sites = {}
    for f in sorted(texts):
        candidates = mutants_of(f, texts[f])
        sites[f] = len(candidates)
        chosen.extend(rng.sample(candidates, min(share[f], len(candidates))))
    return chosen, sites, texts


# --- Building and testing --------------------------------------------------


class Children:
    """The builds and test runs under way, each in a session of its own, so
    that a sweep that is stopped ends them with everything they started."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def call(self, args, cwd=None, stdout=None):
        """Exit status and the output (when `stdout` is PIPE); -1 once stopping."""
        with self.lock:
            if self.stopping:
                return -1, ""
            child = subprocess.Popen(
                args, cwd=cwd, stdout=stdout, stderr=subprocess.STDOUT, text=True, start_new_session=True
            )
            self.running.add(child)
        try:
            output, _ = child.communicate()
        finally:
            with self.lock:
                self.running.discard(child)
        return (-1 if self.stopping else child.returncode), output or ""

    def stop(self):
        with self.lock:
            self.stopping = True
            for child in self.running:
                try:
                    os.killpg(child.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


CHILDREN = Children()


def run(args, cwd, log):
    with open(log, "ab") as out:
        return CHILDREN.call(args, cwd, out)[0]


class Clone:
    """A clone of the commit under test, configured and built once."""

    def __init__(self, source, commit, scratch, index, options):
        self.dir = os.path.join(scratch, f"clone-{index}")
        self.log = os.path.join(scratch, f"clone-{index}.log")
        self.options = options
        subprocess.run(["git", "clone", "-q", "--no-checkout", source, self.dir], check=True)
        subprocess.run(["git", "-C", self.dir, "checkout", "-q", "--detach", commit], check=True)
        self.build_dir = os.path.join(self.dir, "build", options.preset)
        if run(["cmake", "--preset", options.preset], self.dir, self.log) != 0 or not self.build():
            sys.exit(f"mutate.py: the unchanged tree does not configure and build (see {self.log})")

    def build(self):
        args = ["cmake", "--build", "--preset", self.options.preset, "--parallel", str(self.options.build_jobs)]
        return run(args, self.dir, self.log) == 0

    def test(self):
        """The first failing row, "" when every row passed, None when no row ran."""
        listing = os.path.join(self.build_dir, "mutate-failed.log")
        args = ["ctest", "--test-dir", self.build_dir, "-j", str(self.options.test_jobs), "--timeout", "120"]
        args += ["-L", self.options.label, "-LE", self.options.exclude, "--stop-on-failure"]
        if self.options.regex:
            args += ["-R", self.options.regex]
        status, output = CHILDREN.call(args, stdout=subprocess.PIPE)
        with open(listing, "w", encoding="utf-8") as out:
            out.write(output)
        if "No tests were found" in output:
            return None
        if status == 0:
            return ""
        # ctest lists the rows it skipped before those that failed.
        failed = re.search(r"^\s*\d+ - (\S+) \((?!Skipped|Disabled)", output, re.M)
        return failed.group(1) if failed else "(ctest failed)"

    def count_rows(self):
        args = ["ctest", "--test-dir", self.build_dir, "-N", "-L", self.options.label, "-LE", self.options.exclude]
        if self.options.regex:
            args += ["-R", self.options.regex]
        listed = CHILDREN.call(args, stdout=subprocess.PIPE)[1]
        found = re.search(r"Total Tests: (\d+)", listed)
        return int(found.group(1)) if found else 0

    def try_mutant(self, mutant, original_text):
        path = os.path.join(self.dir, mutant.path)
        lines = original_text.split("\n")
        lines[mutant.line - 1] = mutant.mutated
        try:
            with open(path, "w", encoding="utf-8") as out:
                out.write("\n".join(lines))
            if not self.build():
                mutant.outcome = "not built"
                return
            failed = self.test()
            mutant.outcome = "survived" if failed == "" else "killed"
            mutant.killer = failed or ""
        finally:
            with open(path, "w", encoding="utf-8") as out:
                out.write(original_text)


# --- The report ------------------------------------------------------------


def report(mutants, sites, options, commit, rows, seconds):
    lines = [
        f"tilmor mutation sweep of {commit[:12]}: {len(mutants)} mutants, seed {options.seed}",
        f"files: {' '.join(options.files)}",
        f"rows: ctest -L '{options.label}' -LE '{options.exclude}'"
        + (f" -R '{options.regex}'" if options.regex else "")
        + f" ({rows} rows) in the {options.preset} build",
        f"took {seconds / 60:.1f} min with {options.jobs} jobs",
        "",
        f"{'file':28} {'sites':>6} {'mutants':>8} {'compiled':>9} {'killed':>7} {'survived':>9}",
    ]
    totals = [0, 0, 0, 0, 0]
    for f in sorted(sites):
        mine = [m for m in mutants if m.path == f]
        built = [m for m in mine if m.outcome in ("killed", "survived")]
        killed = [m for m in mine if m.outcome == "killed"]
        survived = [m for m in mine if m.outcome == "survived"]
        row = [sites[f], len(mine), len(built), len(killed), len(survived)]
        totals = [a + b for a, b in zip(totals, row)]
        lines.append(f"{f:28} {row[0]:6} {row[1]:8} {row[2]:9} {row[3]:7} {row[4]:9}")
    lines.append(f"{'total':28} {totals[0]:6} {totals[1]:8} {totals[2]:9} {totals[3]:7} {totals[4]:9}")
    lines.append("")
    by_operator = {}
    for m in mutants:
        counts = by_operator.setdefault(m.operator, [0, 0, 0])
        counts[0] += 1
        counts[1] += m.outcome in ("killed", "survived")
        counts[2] += m.outcome == "survived"
    lines.append(f"{'operator':28} {'mutants':>8} {'compiled':>9} {'survived':>9}")
    for operator, (n, built, survived) in sorted(by_operator.items()):
        lines.append(f"{operator:28} {n:8} {built:9} {survived:9}")
    lines.append("")
    survivors = sorted((m for m in mutants if m.outcome == "survived"), key=lambda m: (m.path, m.line))
    lines.append(f"Survivors ({len(survivors)}): the change passed every row")
    for m in survivors:
        lines.append(f"\n{m.path}:{m.line}: {m.operator}")
        lines.append(f"  - {m.original.strip()}")
        lines.append(f"  + {m.mutated.strip()}")
    lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", default=DEFAULT_FILES, help="source globs, from the top of the tree")
    parser.add_argument("-n", "--count", type=int, default=50, help="mutants to draw (default 50)")
    parser.add_argument("--seed", type=int, default=31, help="the draw's seed (default 31)")
    parser.add_argument("-j", "--jobs", type=int, default=2, help="mutants built and tested at once, one clone each")
    parser.add_argument("--build-jobs", type=int, default=2, help="compilers for each clone's build (default 2)")
    parser.add_argument("--test-jobs", type=int, default=1, help="ctest -j for each mutant (default 1)")
    parser.add_argument("-L", "--label", default=DEFAULT_LABEL, help=f"rows to run (default '{DEFAULT_LABEL}')")
    parser.add_argument("--exclude", default=DEFAULT_EXCLUDE, help=f"labels left out (default '{DEFAULT_EXCLUDE}')")
    parser.add_argument("-R", "--regex", default="", help="only the rows whose names match (ctest -R)")
    parser.add_argument("--preset", default="dev", help="configure and build preset of each clone (default dev)")
    parser.add_argument("-o", "--output", default="", help="write the report here as well as to standard output")
    parser.add_argument("--scratch", default="", help="where the clones go (default: a new directory in TMPDIR)")
    parser.add_argument("--at", action="append", default=[], help="every mutant of FILE:LINE instead of a draw")
    parser.add_argument("--list", action="store_true", help="print the drawn mutants and stop")
    options = parser.parse_args()

    tree = subprocess.run(
        ["git", "rev-parse", "--show-toplevel"],
        cwd=os.path.dirname(os.path.abspath(__file__)),
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    ).stdout.strip()
    commit = subprocess.run(["git", "-C", tree, "rev-parse", "HEAD"], stdout=subprocess.PIPE, text=True, check=True)
    commit = commit.stdout.strip()
    dirty = subprocess.run(["git", "-C", tree, "status", "--porcelain", "--untracked-files=no"], stdout=subprocess.PIPE)
    if dirty.stdout.strip():
        print("mutate.py: uncommitted changes are not in the sweep, which tests HEAD", file=sys.stderr)

    mutants, sites, texts = sample(tree, options.files, options.count, options.seed)
    if options.at:
        # Every mutant of the lines named, drawn or not: to look at survivors again.
        wanted = set(options.at)
        mutants = [m for f in sorted(texts) for m in mutants_of(f, texts[f]) if f"{m.path}:{m.line}" in wanted]
    if options.list:
        for m in mutants:
            print(f"{m.path}:{m.line}: {m.operator}\n  - {m.original.strip()}\n  + {m.mutated.strip()}")
        return 0
    if not mutants:
        sys.exit("mutate.py: no mutant drawn")

    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="tilmor-mutate-", dir=options.scratch or None)
    # SIGTERM stops the sweep as Ctrl-C does: the children end, the clones go.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    jobs = max(1, min(options.jobs, len(mutants)))
    pool = ThreadPoolExecutor(jobs)
    try:
        clones = list(pool.map(lambda i: Clone(tree, commit, scratch, i, options), range(jobs)))
        rows = clones[0].count_rows()
        if rows == 0:
            sys.exit("mutate.py: the label set and regex select no row")
        baseline = clones[0].test()
        if baseline != "":
            sys.exit(f"mutate.py: the unchanged tree fails a row ({baseline}); fix that first")

        free = list(clones)
        lock = threading.Condition()
        done = [0]

        def one(mutant):
            with lock:
                while not free:
                    lock.wait()
                clone = free.pop()
            try:
                clone.try_mutant(mutant, texts[mutant.path])
            finally:
                with lock:
                    free.append(clone)
                    done[0] += 1
                    print(
                        f"{time.monotonic() - started:6.0f}s [{done[0]}/{len(mutants)}] {mutant.path}:{mutant.line} {mutant.operator}: {mutant.outcome}"
                        + (f" ({mutant.killer})" if mutant.killer else ""),
                        file=sys.stderr,
                        flush=True,
                    )
                    lock.notify()

        list(pool.map(one, mutants))
    finally:
        CHILDREN.stop()
        pool.shutdown(wait=True, cancel_futures=True)
        shutil.rmtree(scratch, ignore_errors=True)

    text = report(mutants, sites, options, commit, rows, time.monotonic() - started)
    print(text)
    if options.output:
        with open(options.output, "w", encoding="utf-8") as out:
            out.write(text)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("mutate.py: stopped")
