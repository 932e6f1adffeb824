#!/usr/bin/env python3
"""A host for the Ombrix library in Python, with ctypes.

Loads the library (OMBRIX.dll on Windows, libombrix.so elsewhere), runs a
script line by line through ombrixText and passes the window a FIND returns
on as the target of the following lines, the way ombrix-run does. A line that
returns an error code, or a FIND that finds no window, stops the script and
the host exits with 1.

    python3 host.py [--library PATH] [--target HANDLE] [--keep-going]
                    [--verbose] SCRIPT
"""
import argparse
import ctypes
import sys

# The result codes of ombrix.h.
RESULT_NAMES = {
    0x8000004: "RC_UNKNOWN_KEYWORD",
    0x8000005: "RC_AMBIGUOUS_KEYWORD",
    0x8000006: "RC_KEYWORD_WITHOUT_VALUE",
    0x8000007: "RC_VALUE_TOO_LONG",
    0x8000008: "RC_POSITIONAL_MISSING",
    0x8000009: "RC_POSITIONAL_TYPE",
    0x800000A: "RC_DUPLICATE_PARAMETER",
    0x800000B: "RC_TARGET_LOST",
    0x800000C: "RC_UNKNOWN_COMMAND",
    0x800000D: "RC_BAD_KEY_NAME",
    0x800000E: "RC_BAD_TEXT",
    0x800000F: "RC_DISPLAY_LOST",
    0x8000010: "RC_CANNOT_TYPE",
}

EXIT_LINE_FAILED = 1
EXIT_USAGE = 2


def load_library(path=None):
    """The library with ombrixText declared: stdcall on Windows, C elsewhere."""
    if sys.platform == "win32":
        library = ctypes.WinDLL(path or "OMBRIX.dll")
    else:
        library = ctypes.CDLL(path or "libombrix.so")
    library.ombrixText.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char)]
    library.ombrixText.restype = ctypes.c_int32
    return library


def command_word(line):
    """The command word as the library reads it: blanks, then letters and digits."""
    word = bytearray()
    for c in line.lstrip(b" "):
        if not (c < 128 and chr(c).isalnum()):
            break
        word.append(c)
    return word.decode("ascii").upper()


def printable(line):
    return "".join(chr(c) if 32 <= c < 127 else "\\x%02X" % c for c in line)


def run_script(library, name, data, target=0, keep_going=False, verbose=False):
    """Runs every line of `data` (bytes); returns the exit status."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    status = 0
    for number, line in enumerate(lines, 1):
        # The library writes into the line (a zero over its carriage return),
        # so it gets a copy in a writable buffer.
        buffer = ctypes.create_string_buffer(line)
        result = library.ombrixText(ctypes.c_void_p(target), buffer)
        code = result & 0xFFFFFFFF
        where = "%s:%d: " % (name, number)
        if verbose:
            print(("%sresult 0x%08X %s" % (where, code, RESULT_NAMES.get(code, ""))).rstrip())
        if code in RESULT_NAMES:
            print("%s%s (0x%08X): %s" % (where, RESULT_NAMES[code], code, printable(line)),
                  file=sys.stderr)
        elif command_word(line) == "FIND" and code == 0:
            print("%sno window found: %s" % (where, printable(line)), file=sys.stderr)
        else:
            if command_word(line) == "FIND":
                target = code
            continue
        status = EXIT_LINE_FAILED
        if not keep_going:
            break
    return status


def window_handle(text):
    value = int(text, 0)
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Runs an Ombrix script line by line through the library.")
    parser.add_argument("script", help="the script file, or - for standard input")
    parser.add_argument("--library", help="the library file to load (default: "
                        "OMBRIX.dll on Windows, libombrix.so elsewhere)")
    parser.add_argument("--target", type=window_handle, default=0,
                        help="the target window of the first line (decimal or 0x hex)")
    parser.add_argument("--keep-going", action="store_true", help="go on after a failed line")
    parser.add_argument("--verbose", action="store_true", help="print every line's result")
    args = parser.parse_args(argv)  # exits with 2 on a usage error

    try:
        if args.script == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(args.script, "rb") as file:
                data = file.read()
    except OSError as error:
        print("host.py: %s: cannot read the script: %s" % (args.script, error.strerror),
              file=sys.stderr)
        return EXIT_USAGE
    if b"\0" in data:
        print("host.py: %s:%d: the line holds a NUL byte" %
              (args.script, data[:data.index(b"\0")].count(b"\n") + 1), file=sys.stderr)
        return EXIT_USAGE
    try:
        library = load_library(args.library)
    except OSError as error:
        print("host.py: cannot load the library: %s" % error, file=sys.stderr)
        return EXIT_USAGE
    return run_script(library, args.script, data, args.target, args.keep_going,
                      args.verbose)


if __name__ == "__main__":
    sys.exit(main())
