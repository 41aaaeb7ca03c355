#!/usr/bin/python3
"""Checks a hiflip Windows executable before it is shipped.

usage: check_pe.py IMAGE --format {pe32,pe32+} --version X.Y.Z [--release [--date EPOCH]]

IMAGE must be a console program of the given format that imports from
KERNEL32.dll and msvcrt.dll only, with ASLR and DEP enabled, a version
resource carrying VERSION and an application manifest. --release also asks
for a reproducible, stripped image: no link time stamp, no symbol table and
no debug sections. A linker that builds with SOURCE_DATE_EPOCH set writes
that date as the time stamp; --date EPOCH accepts it. Prints one line and exits 0 when every check passes;
otherwise prints the first failure and exits 1 (2 for wrong arguments).

Run with Debian's python3, which has python3-pefile.
"""

import argparse
import sys
import xml.etree.ElementTree as ET

import pefile

MACHINE = {"pe32": 0x14C, "pe32+": 0x8664}
MAGIC = {"pe32": 0x10B, "pe32+": 0x20B}
SUBSYSTEM_CONSOLE = 3
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
HIGH_ENTROPY_VA = 0x0020
IMPORTS = ["KERNEL32.dll", "msvcrt.dll"]
RT_MANIFEST = 24
# The resource id that Windows reads an executable's manifest from.
PROCESS_MANIFEST_ID = 1

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


class Failure(Exception):
    pass


def require(condition, message):
    if not condition:
        raise Failure(message)


def check_headers(pe, fmt):
    require(pe.FILE_HEADER.Machine == MACHINE[fmt] and pe.OPTIONAL_HEADER.Magic == MAGIC[fmt],
            f"not {fmt} (machine {pe.FILE_HEADER.Machine:#x}, magic {pe.OPTIONAL_HEADER.Magic:#x})")
    require(pe.OPTIONAL_HEADER.Subsystem == SUBSYSTEM_CONSOLE,
            f"not a console program (subsystem {pe.OPTIONAL_HEADER.Subsystem})")
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = {"DYNAMIC_BASE": DYNAMIC_BASE, "NX_COMPAT": NX_COMPAT}
    if fmt == "pe32+":
        wanted["HIGH_ENTROPY_VA"] = HIGH_ENTROPY_VA
    missing = [name for name, bit in wanted.items() if not flags & bit]
    require(not missing, f"DllCharacteristics {flags:#06x} lacks {', '.join(missing)}")
    # ASLR needs the relocations that a stripped image could have lost.
    require(not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"],
            "relocations stripped, so the image cannot move")


def check_imports(pe):
    dlls = sorted(entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    require(dlls == IMPORTS, f"imports {dlls}, not {IMPORTS}")
    require(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "has delay-loaded imports")


def version_numbers(version):
    parts = [int(p) for p in version.split(".")]
    return (parts + [0, 0, 0, 0])[:4]


def check_version(pe, version):
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    require(fixed, "no version resource")
    fixed = fixed[0]
    wanted = version_numbers(version)
    for name in ("FileVersion", "ProductVersion"):
        ms, ls = getattr(fixed, name + "MS"), getattr(fixed, name + "LS")
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        require(got == wanted, f"fixed {name} {'.'.join(map(str, got))}, not {version}")
    strings = {}
    for info in pe.FileInfo:
        for block in info if isinstance(info, list) else [info]:
            for table in getattr(block, "StringTable", []):
                strings.update((k.decode(), v.decode()) for k, v in table.entries.items())
    wanted_strings = {"FileVersion": version, "ProductVersion": version,
                      "ProductName": "hiflip", "OriginalFilename": "hiflip.exe"}
    for key, value in wanted_strings.items():
        require(strings.get(key) == value, f"version string {key} is {strings.get(key)!r}, not {value!r}")
    for key in ("FileDescription", "InternalName", "LegalCopyright"):
        require(strings.get(key), f"version string {key} is missing or empty")


def manifests(pe):
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                yield name.id, data


def check_manifest(pe):
    found = list(manifests(pe))
    require(len(found) == 1, f"{len(found)} manifest resources, not one")
    resource_id, data = found[0]
    require(resource_id == PROCESS_MANIFEST_ID, f"manifest is resource {resource_id}, not {PROCESS_MANIFEST_ID}")
    try:
        root = ET.fromstring(data)
    except ET.ParseError as error:
        raise Failure(f"manifest is not well-formed XML: {error}") from None
    require(root.tag == ASM_V1 + "assembly", f"manifest root is {root.tag}")
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    require(levels == ["asInvoker"], f"manifest requests execution levels {levels}, not asInvoker")
    systems = {e.get("Id") for e in root.iter(COMPAT + "supportedOS")}
    missing = [name for guid, name in SUPPORTED_OS.items() if guid not in systems]
    require(not missing, f"manifest does not declare support for {', '.join(missing)}")
    aware = [(e.text or "").strip() for e in root.iter(SETTINGS_2016 + "longPathAware")]
    require(aware == ["true"], f"manifest longPathAware is {aware}, not true")


def check_release(pe, date):
    allowed = {0} if date is None else {0, date}
    require(pe.FILE_HEADER.TimeDateStamp in allowed,
            f"link time stamp {pe.FILE_HEADER.TimeDateStamp}, not {' or '.join(map(str, sorted(allowed)))}")
    require(pe.FILE_HEADER.PointerToSymbolTable == 0 and pe.FILE_HEADER.NumberOfSymbols == 0,
            f"has a symbol table of {pe.FILE_HEADER.NumberOfSymbols} symbols")
    debug = [s.Name.rstrip(b"\0").decode() for s in pe.sections if s.Name.startswith(b".debug")]
    # Long section names live in the string table, which a stripped image drops.
    long_names = [s.Name.rstrip(b"\0").decode() for s in pe.sections if s.Name.startswith(b"/")]
    require(not debug and not long_names, f"has debug sections {debug + long_names}")


def main():
    parser = argparse.ArgumentParser(description="Checks a hiflip Windows executable.")
    parser.add_argument("image")
    parser.add_argument("--format", required=True, choices=sorted(MACHINE))
    parser.add_argument("--version", required=True, help="the project's version, X.Y.Z")
    parser.add_argument("--release", action="store_true",
                        help="also require no time stamp, no symbol table and no debug sections")
    parser.add_argument("--date", type=int, help="with --release, the release date that may stand as the time stamp")
    args = parser.parse_args()
    try:
        version_numbers(args.version)
    except ValueError:
        parser.error(f"--version {args.version!r} is not X.Y.Z")
    try:
        try:
            # Only the directories checked here: the rest is slow to parse.
            pe = pefile.PE(args.image, fast_load=True)
            pe.parse_data_directories(directories=[
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        except (OSError, pefile.PEFormatError) as error:
            raise Failure(f"cannot be read as a PE image: {error}") from None
        check_headers(pe, args.format)
        check_imports(pe)
        check_version(pe, args.version)
        check_manifest(pe)
        if args.release:
            check_release(pe, args.date)
    except Failure as failure:
        print(f"check_pe: {args.image}: {failure}", file=sys.stderr)
        return 1
    kind = "stripped release" if args.release else "image"
    print(f"{args.image}: {args.format} console {kind}, version {args.version}, "
          f"imports {' '.join(IMPORTS)}, ASLR and DEP, manifest")
    return 0


if __name__ == "__main__":
    sys.exit(main())
