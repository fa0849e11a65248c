#!/usr/bin/python3
"""Finds the coroutine forms that GCC 12, the release compiler, gets wrong or that can leave a
coroutine with freed captures.

1. A lambda with captures written inside an expression that contains co_await. GCC 12 builds the
   captures of such a temporary closure in one place of the coroutine frame and destroys another (a
   double free once a capture owns memory). Name the lambda in a statement of its own first.
2. A coroutine lambda with captures in the program (not in tests): the coroutine reaches its captures
   through the closure, which it may outlive. Hand the state by value to a coroutine function instead.

3. A co_await in the right operand of && or || or in a branch of ?: : GCC 12 runs the await even
   when the left operand decides the result. Await in a statement of its own first.
4. A ?: after a co_await in its expression (co_await (c ? f() : g())): GCC 12 destroys the awaitable it
   chose twice (a double free). Await each in an if of its own.

Usage: check_await_lambdas.py DIR...   Exits 1 and names each place found.
"""
import pathlib
import re
import sys

INTRODUCER = re.compile(r"(?<![\w\]\)>])\[([^\[\]]*)\]\s*(?:\(|\{|mutable\b|->)")
CORO_LAMBDA = re.compile(r"(?<![\w\]\)>])\[([^\[\]]+)\]\s*\([^()]*\)\s*(?:mutable\s*)?->\s*(?:boost::)?(?:asio::)?awaitable\b")


def strip_comments_and_strings(src: str) -> str:
    """Blanks comments and literals (keeping line breaks) so that brackets in them are not read."""
    out, i, n = [], 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i)); i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j])); i = j
        elif src.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            end = src.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j])); i = j
        elif c in "\"'":
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c); i = j + 1
        else:
            out.append(c); i += 1
    return "".join(out)


def back_from(src: str, at: int):
    """Walks back from `at` to the start of its statement (the last ; { } outside brackets), giving
    each position, its character and the bracket depth there relative to `at`."""
    depth, i = 0, at
    while i > 0:
        c = src[i - 1]
        if c in ")]":
            depth += 1
        elif c in "([":
            depth -= 1
        elif c in ";{}" and depth <= 0:
            return
        yield i, c, depth
        i -= 1


def full_expression(src: str, at: int) -> tuple[int, int]:
    """The span of the statement around position `at`: back to its start, on to its ;."""
    start = at
    for i, _, _ in back_from(src, at):
        start = i - 1
    depth, j = 0, at
    while j < len(src):
        c = src[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        j += 1
    return start, j


def awaits_after_condition(src: str, at: int) -> bool:
    """Whether the co_await at `at` stands after && || or ? in its own expression (brackets closed
    before it, as an if's condition, do not count)."""
    for i, c, depth in back_from(src, at):
        if depth <= 0 and (src.startswith("&&", i - 2) or src.startswith("||", i - 2) or
                           (c == "?" and src[i - 2:i] != "??")):
            return True
    return False


def awaits_a_conditional(src: str, at: int, end: int) -> bool:
    """Whether the operand of the co_await ending at `at` is itself a ?: (bare or in parentheses); a ?:
    inside a call's arguments is only a value passed, and does not count."""
    i = at
    while i < end and src[i].isspace():
        i += 1
    wrapped = i < end and src[i] == "("
    depth, top = 0, 1 if wrapped else 0
    for j in range(i, end):
        c = src[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if wrapped and depth == 0:
                return False
        elif c == "?" and depth == top and src[j - 1:j + 1] != "??" and src[j:j + 2] != "??":
            return True
    return False


def findings(path: pathlib.Path, program: bool) -> list[str]:
    src = strip_comments_and_strings(path.read_text())
    found = []
    for m in re.finditer(r"\bco_await\b", src):
        if awaits_after_condition(src, m.start()):
            line = src.count("\n", 0, m.start()) + 1
            found.append(f"{path}:{line}: co_await after && || or ? in one expression")
        start, end = full_expression(src, m.start())
        if awaits_a_conditional(src, m.end(), end):
            line = src.count("\n", 0, m.start()) + 1
            found.append(f"{path}:{line}: co_await of a ?: expression")
        for lam in INTRODUCER.finditer(src, start, end):
            if lam.group(1).strip():
                line = src.count("\n", 0, lam.start()) + 1
                found.append(f"{path}:{line}: lambda [{lam.group(1).strip()}] inside an expression that awaits")
    if program:
        for lam in CORO_LAMBDA.finditer(src):
            line = src.count("\n", 0, lam.start()) + 1
            found.append(f"{path}:{line}: coroutine lambda with captures [{lam.group(1).strip()}]")
    return sorted(set(found))


def main(dirs: list[str]) -> int:
    found = []
    for d in dirs:
        for path in sorted(pathlib.Path(d).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                test = path.name.endswith("_test.cpp") or path.name == "test_support.h"
                found += findings(path, program=not test)
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["client"]))
