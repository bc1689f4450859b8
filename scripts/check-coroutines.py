#!/usr/bin/env python3
"""Fails on the two coroutine forms that g++ 12 compiles wrongly.

1. A co_await in the condition of an if or while that is not the initializer
   of a declared variable: `if (co_await f())`, `if (!co_await f())`,
   `while (co_await f() > 0)`. The coroutine's frame is resumed again after
   it ended. Write `bool ok = co_await f(); if (ok)` or `if (T v = co_await f())`.
2. A lambda expression or a braced initializer of a class among the
   temporaries of a co_await expression: `co_await f([&] {...})`,
   `co_await f(Agg{a, b})`. The temporary is destroyed twice. Name it first.

Usage: check-coroutines.py FILE... (C++ sources); prints each finding and
exits 1 when there is one.
"""
import re
import sys

COND = re.compile(r'\b(if|while)\s*\(\s*!?\s*\(?\s*co_await\b')
LAMBDA = re.compile(r'\[[^\[\]]*\]\s*(\([^()]*\)\s*)?(mutable\s*)?(->\s*[\w:<>]+\s*)?\{')
BRACED = re.compile(r'\b[A-Z]\w*(<[^<>;]*>)?\{')


def strip(text):
    # Comments and string literals say nothing about the code.
    text = re.sub(r'//[^\n]*', '', text)
    text = re.sub(r'/\*.*?\*/', '', text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])'", "''", text)
    return text


def statements_with_co_await(text):
    """Yields (offset, expression) for each co_await up to the end of its
    full expression: the first ';' outside brackets, or a ')' that closes
    more than was opened (the end of a condition)."""
    for m in re.finditer(r'\bco_await\b', text):
        depth = 0
        i = m.end()
        while i < len(text):
            c = text[i]
            if c in '([{':
                depth += 1
            elif c in ')]}':
                depth -= 1
                if depth < 0:
                    break
            elif c == ';' and depth == 0:
                break
            i += 1
        # The statement starts at the previous ';', '{' or '}' at depth 0.
        j = m.start()
        depth = 0
        while j > 0:
            c = text[j - 1]
            if c in ')]':
                depth += 1
            elif c in '([':
                if depth == 0:
                    break
                depth -= 1
            elif c in ';{}' and depth == 0:
                break
            j -= 1
        yield m.start(), text[j:i]


def main(paths):
    found = 0
    for path in paths:
        raw = open(path, encoding='utf-8', errors='replace').read()
        text = strip(raw)
        for m in COND.finditer(text):
            line = text.count('\n', 0, m.start()) + 1
            print(f'{path}:{line}: co_await in an if or while condition: declare a variable for it')
            found += 1
        for at, expr in statements_with_co_await(text):
            line = text.count('\n', 0, at) + 1
            if LAMBDA.search(expr):
                print(f'{path}:{line}: a lambda expression inside a co_await expression: name it first')
                found += 1
            elif BRACED.search(expr):
                print(f'{path}:{line}: a braced initializer inside a co_await expression: name it first')
                found += 1
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
