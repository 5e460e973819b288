#!/usr/bin/env python3
"""Reads a Windows shell link (.lnk) file on its own, without the shell, and
prints what it points at as JSON: target, workingDirectory, arguments,
iconLocation, iconIndex, description. Exit 1 when the file is no shell link.

usage: shelllink.py FILE.lnk
"""
import json
import struct
import sys

LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_ID_LIST, HAS_LINK_INFO, HAS_NAME, HAS_RELATIVE_PATH = 0x1, 0x2, 0x4, 0x8
HAS_WORKING_DIR, HAS_ARGUMENTS, HAS_ICON_LOCATION, IS_UNICODE = 0x10, 0x20, 0x40, 0x80


def c_string(data, offset, unicode):
    if unicode:
        end = offset
        while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
            end += 2
        return data[offset:end].decode("utf-16-le")
    end = data.index(b"\0", offset)
    return data[offset:end].decode("latin-1")


def read(data):
    if len(data) < 76 or struct.unpack_from("<I", data, 0)[0] != 0x4C or data[4:20] != LINK_CLSID:
        raise ValueError("not a shell link header")
    flags, = struct.unpack_from("<I", data, 20)
    icon_index, = struct.unpack_from("<i", data, 56)
    offset = 76
    if flags & HAS_ID_LIST:
        size, = struct.unpack_from("<H", data, offset)
        offset += 2 + size
    result = {"iconIndex": icon_index}
    if flags & HAS_LINK_INFO:
        info = data[offset:]
        size, header_size, info_flags = struct.unpack_from("<III", info, 0)
        if info_flags & 0x1:  # a volume and a local base path
            local, = struct.unpack_from("<I", info, 16)
            suffix, = struct.unpack_from("<I", info, 24)
            target = c_string(info, local, False) + c_string(info, suffix, False)
            if header_size >= 0x24:
                local_unicode, suffix_unicode = struct.unpack_from("<II", info, 28)
                if local_unicode:
                    target = c_string(info, local_unicode, True) + c_string(info, suffix_unicode, True)
            result["target"] = target
        offset += size
    unicode = bool(flags & IS_UNICODE)
    for bit, name in ((HAS_NAME, "description"), (HAS_RELATIVE_PATH, "relativePath"),
                      (HAS_WORKING_DIR, "workingDirectory"), (HAS_ARGUMENTS, "arguments"),
                      (HAS_ICON_LOCATION, "iconLocation")):
        if flags & bit:
            count, = struct.unpack_from("<H", data, offset)
            offset += 2
            width = 2 if unicode else 1
            raw = data[offset:offset + count * width]
            if len(raw) != count * width:
                raise ValueError("string data cut short")
            # Wine counts the terminating NUL in, Windows does not.
            result[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            offset += count * width
    return result


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as file:
            print(json.dumps(read(file.read()), ensure_ascii=False, sort_keys=True))
    except (OSError, ValueError, struct.error) as error:
        print(f"shelllink: {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
