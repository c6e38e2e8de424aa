#!/usr/bin/env python3
"""Checks a Windows executable's PE header: its machine, whether it may use
addresses above 2 GiB (large-address-aware) and its subsystem.

    exe_header.py FILE MACHINE [large-address-aware] [gui]

MACHINE is i386 or amd64. Prints what it found; exits 1 when a check fails.
"""
import struct
import sys

MACHINES = {"i386": 0x14C, "amd64": 0x8664}
OPTIONAL_MAGIC = {0x14C: 0x10B, 0x8664: 0x20B}  # PE32, PE32+
LARGE_ADDRESS_AWARE = 0x0020
SUBSYSTEM_GUI = 2


def read_header(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe : pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, _, _, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    (subsystem,) = struct.unpack_from("<H", data, optional + 68)
    return machine, characteristics, magic, subsystem


def main(argv):
    if len(argv) < 3 or argv[2] not in MACHINES:
        print(__doc__, file=sys.stderr)
        return 2
    path, wanted = argv[1], MACHINES[argv[2]]
    flags = set(argv[3:])
    try:
        machine, characteristics, magic, subsystem = read_header(path)
    except (OSError, ValueError, struct.error) as e:
        print(f"FAIL: {path}: {e}", file=sys.stderr)
        return 1
    laa = bool(characteristics & LARGE_ADDRESS_AWARE)
    print(f"{path}: machine 0x{machine:x}, optional header 0x{magic:x}, "
          f"characteristics 0x{characteristics:04x} (large-address-aware: {'yes' if laa else 'no'}), "
          f"subsystem {subsystem}")
    failures = []
    if machine != wanted:
        failures.append(f"machine 0x{machine:x}, expected 0x{wanted:x}")
    if magic != OPTIONAL_MAGIC[wanted]:
        failures.append(f"optional header 0x{magic:x}, expected 0x{OPTIONAL_MAGIC[wanted]:x}")
    if "large-address-aware" in flags and not laa:
        failures.append("not large-address-aware")
    if "gui" in flags and subsystem != SUBSYSTEM_GUI:
        failures.append(f"subsystem {subsystem}, expected {SUBSYSTEM_GUI} (GUI)")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
