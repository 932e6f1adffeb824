#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: every example script whole and line by
line, and every script line the unit tests use (string literals that begin
with a command word, and the parameter texts of the parser tests behind FIND
and OPEN). Usage: make_seeds.py SOURCE_DIR OUTPUT_DIR"""
import hashlib
import pathlib
import re
import sys

COMMANDS = ("OPEN", "FIND", "TYPE", "SHOW", "WAIT", "TYPEDELAY", "KEY", "*")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{1,2}|[0-7]{1,3}|.)')
SIMPLE = {"n": 10, "r": 13, "t": 9, "0": 0, "\\": 92, '"': 34, "'": 39, "a": 7}


def unescape(text):
    def one(m):
        e = m.group(1)
        if e[0] == "x":
            return chr(int(e[1:], 16))
        if e[0].isdigit() and e not in SIMPLE:
            return chr(int(e, 8) & 255)
        return chr(SIMPLE.get(e, ord(e)))

    return ESCAPE.sub(one, text).encode("latin-1")


def lines_of_tests(source):
    for path in sorted((source / "tests").glob("*_test.cpp")):
        for literal in LITERAL.findall(path.read_text(encoding="latin-1")):
            line = unescape(literal)
            word = line.lstrip(b" ").split(b" ")[0].upper()
            if any(word.startswith(c.encode()) for c in COMMANDS):
                yield line
            elif line.startswith(b" ") and b"(" in line:
                yield b"FIND" + line
                yield b"OPEN" + line


def main():
    source, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    seeds = set(lines_of_tests(source))
    for script in sorted((source / "examples").glob("*.ombrix")):
        content = script.read_bytes()
        seeds.add(content)
        seeds.update(content.splitlines())
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print(f"{len(seeds)} seeds in {out}")


main()
