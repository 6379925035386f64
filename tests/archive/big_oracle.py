#!/usr/bin/env python3
"""Checks big-number results written by BigNumberTest against Python's integers.

Each input line is an operation name followed by hexadecimal operands and the results the
library computed. Prints one line per mismatch and a closing count line."""
import sys


def check(op, v):
    if op == "mul":
        a, b, r = v
        return a * b == r
    if op == "sqr":
        a, r = v
        return a * a == r
    if op == "muld":
        a, d, r = v
        return a * d == r
    if op == "divd":
        a, d, q, r = v
        return (a // d, a % d) == (q, r)
    if op == "divmod":
        a, m, q, r = v
        return (a // m, a % m) == (q, r)
    if op == "sub":
        a, b, r = v
        return a - b == r
    if op == "shl":
        a, k, r = v
        return a << k == r
    if op == "shr":
        a, k, r = v
        return a >> k == r
    if op == "cmp":
        a, b, r = v
        return ((a > b) - (a < b)) % (1 << 32) == r
    if op == "modmul":
        a, b, m, r = v
        return a * b % m == r
    if op == "modexp":
        b, e, m, r = v
        return (1 if e == 0 else pow(b, e, m)) == r
    raise ValueError(op)


def main():
    bad = 0
    count = 0
    for line in open(sys.argv[1]):
        parts = line.split()
        if not parts:
            continue
        count += 1
        if not check(parts[0], [int(x, 16) for x in parts[1:]]):
            bad += 1
            if bad <= 20:
                print("mismatch:", line.strip())
    print(f"checked {count} bad {bad}")
    return 1 if bad or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
