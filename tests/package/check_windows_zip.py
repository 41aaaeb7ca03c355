#!/usr/bin/python3
"""Checks a Windows zip: hiflip.exe, README.txt and LICENSE.txt and nothing
else, text with CR LF line ends only, a stripped executable whose version
resource carries the project's version.

Usage: check_windows_zip.py ZIP VERSION; exits 1 after naming each fault."""
import sys
import zipfile

import pefile


def faults(path, version):
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        if names != ["LICENSE.txt", "README.txt", "hiflip.exe"]:
            yield f"holds {names}"
            return
        for text in ("LICENSE.txt", "README.txt"):
            data = z.read(text)
            if data.count(b"\n") == 0 or data.count(b"\n") != data.count(b"\r\n"):
                yield f"{text} has line ends other than CR LF"
        image = pefile.PE(data=z.read("hiflip.exe"))
    # A string table of long section names may stay; symbols may not.
    if image.FILE_HEADER.NumberOfSymbols:
        yield "hiflip.exe keeps its symbol table"
    strings = {}
    for info in getattr(image, "FileInfo", None) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for field in ("FileVersion", "ProductVersion"):
        if field not in strings:
            yield f"hiflip.exe has no {field} in a version resource"
        elif strings[field] != version:
            yield f"hiflip.exe's {field} is {strings[field]}, not {version}"


def main():
    path, version = sys.argv[1:3]
    found = list(faults(path, version))
    for fault in found:
        print(f"FAIL: {path}: {fault}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
