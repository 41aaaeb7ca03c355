#!/usr/bin/python3
"""Checks a Windows zip: hiflip.exe, README.txt and LICENSE.txt and nothing
else, text with CR LF line ends only, and an executable that the image
checker passes as a stripped release of the project's version.

Usage: check_windows_zip.py ZIP VERSION DATE, where DATE is the release's
SOURCE_DATE_EPOCH, which the linker writes as the time stamp; exits 1 after naming each fault."""
import pathlib
import subprocess
import sys
import tempfile
import zipfile

CHECK_PE = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "windows" / "check_pe.py"
FORMATS = {"x86": "pe32", "x64": "pe32+"}


def faults(path, version, date, folder):
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        if names != ["LICENSE.txt", "README.txt", "hiflip.exe"]:
            yield f"holds {names}"
            return
        for text in ("LICENSE.txt", "README.txt"):
            data = z.read(text)
            if data.count(b"\n") == 0 or data.count(b"\n") != data.count(b"\r\n"):
                yield f"{text} has line ends other than CR LF"
        image = z.extract("hiflip.exe", folder)
    arch = pathlib.Path(path).stem.rsplit("-", 1)[-1]
    if arch not in FORMATS:
        yield f"names no Windows architecture ({arch})"
        return
    checked = subprocess.run([sys.executable, CHECK_PE, image, "--format", FORMATS[arch],
                              "--version", version, "--release", "--date", date])
    if checked.returncode != 0:
        yield "hiflip.exe fails the image check"


def main():
    path, version, date = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as folder:
        found = list(faults(path, version, date, folder))
    for fault in found:
        print(f"FAIL: {path}: {fault}")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
