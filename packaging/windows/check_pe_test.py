#!/usr/bin/python3
"""Shows that check_pe.py refuses each fault it is there to catch.

usage: check_pe_test.py IMAGE --format {pe32,pe32+} --version X.Y.Z

IMAGE is a good release image; each case breaks one property of a copy of it
and expects check_pe.py --release to fail on that property.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

import pefile

CHECKER = pathlib.Path(__file__).with_name("check_pe.py")


def header(change):
    """A fault made by changing parsed header fields."""
    def apply(path):
        pe = pefile.PE(str(path), fast_load=True)
        change(pe)
        data = pe.write()
        pe.close()
        path.write_bytes(data)
    return apply


def replace(old, new):
    """A fault made by replacing bytes of the same length everywhere."""
    assert len(old) == len(new)
    def apply(path):
        data = path.read_bytes()
        assert old in data, old
        path.write_bytes(data.replace(old, new))
    return apply


def clear_flag(bit):
    return header(lambda pe: setattr(pe.OPTIONAL_HEADER, "DllCharacteristics",
                                     pe.OPTIONAL_HEADER.DllCharacteristics & ~bit))


def utf16(text):
    return text.encode("utf-16-le")


def symbols(pe):
    pe.FILE_HEADER.PointerToSymbolTable = 0x400
    pe.FILE_HEADER.NumberOfSymbols = 3


# Stands for the format that the image is not.
OTHER = object()

# name, fault (None: the image as built), changed arguments, expected message
CASES = [
    ("good image passes", None, {}, None),
    ("other format", None, {"--format": OTHER}, "not pe"),
    ("other version", None, {"--version": "9.9.9"}, "fixed FileVersion"),
    ("time stamp", header(lambda pe: setattr(pe.FILE_HEADER, "TimeDateStamp", 1)), {}, "link time stamp 1"),
    ("symbol table", header(symbols), {}, "symbol table of 3"),
    ("GUI program", header(lambda pe: setattr(pe.OPTIONAL_HEADER, "Subsystem", 2)), {}, "not a console program"),
    ("no ASLR", clear_flag(0x40), {}, "lacks DYNAMIC_BASE"),
    ("no DEP", clear_flag(0x100), {}, "lacks NX_COMPAT"),
    ("other C runtime", replace(b"msvcrt.dll\0", b"ucrtbs.dll\0"), {}, "imports"),
    ("other file name", replace(utf16("hiflip.exe"), utf16("hiflop.exe")), {}, "OriginalFilename"),
    ("no product version string", replace(utf16("ProductVersion"), utf16("ProductVersioX")), {},
     "ProductVersion is None"),
    ("administrator", replace(b'level="asInvoker"', b'level="asInvokeX"'), {}, "not asInvoker"),
    ("not long path aware", replace(b">true</longPathAware>", b">fals</longPathAware>"), {}, "longPathAware"),
    ("Windows 7 dropped", replace(b"35138b9a-5d96", b"00000000-5d96"), {}, "Windows 7"),
]


def main():
    parser = argparse.ArgumentParser(description="Tests check_pe.py on broken copies of an image.")
    parser.add_argument("image", type=pathlib.Path)
    parser.add_argument("--format", required=True, choices=["pe32", "pe32+"])
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    cases = list(CASES)
    if args.format == "pe32+":
        cases.append(("no high entropy ASLR", clear_flag(0x20), {}, "lacks HIGH_ENTROPY_VA"))
    other_format = {"pe32": "pe32+", "pe32+": "pe32"}[args.format]

    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, fault, extra, expected in cases:
            copy = pathlib.Path(folder) / "hiflip.exe"
            copy.write_bytes(args.image.read_bytes())
            if fault:
                fault(copy)
            options = {"--format": args.format, "--version": args.version, **extra}
            if options["--format"] is OTHER:
                options["--format"] = other_format
            command = [sys.executable, str(CHECKER), str(copy), "--release"]
            for key, value in options.items():
                command += [key, value]
            result = subprocess.run(command, capture_output=True, text=True)
            if expected is None:
                ok = result.returncode == 0
            else:
                ok = result.returncode == 1 and expected in result.stderr
            print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {result.returncode} {result.stderr.strip()}")
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
