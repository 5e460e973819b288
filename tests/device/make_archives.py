#!/usr/bin/env python3
"""Builds the resource-pack archives the device tests and the fuzz corpus use.

The archives are made here with Python's zipfile (and Debian's zip tool where
available), never by our own code, so the expansion is checked against ZIPs
written by someone else. Every file's content is b"content of " + its name.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile


def content(name):
    return b"content of " + name.encode("utf-8")


def build(path, names, zip64=False):
    # zipfile switches to ZIP64 records (local and central sizes, offsets and
    # the ZIP64 end record) only past its limits; lowering them makes a small
    # archive that uses every ZIP64 structure.
    saved = (zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT)
    if zip64:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        build_archive(path, names, zip64)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def build_archive(path, names, zip64):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in names:
            if isinstance(name, zipfile.ZipInfo):
                archive.writestr(name, content(name.filename))
            elif name.endswith("/"):
                archive.writestr(zipfile.ZipInfo(name), b"")
            elif zip64:
                info = zipfile.ZipInfo(name)
                info.compress_type = zipfile.ZIP_DEFLATED
                with archive.open(info, "w", force_zip64=True) as out:
                    out.write(content(name))
            else:
                archive.writestr(name, content(name))


def with_attributes(name, attributes, system=3):
    info = zipfile.ZipInfo(name)
    info.external_attr = attributes
    info.create_system = system
    return info


def lie_about_size(path, delta):
    """Changes the declared uncompressed size of the only entry by delta."""
    data = bytearray(open(path, "rb").read())
    local = data.find(b"PK\x03\x04")
    central = data.find(b"PK\x01\x02")
    for offset in (local + 22, central + 24):
        (size,) = struct.unpack_from("<I", data, offset)
        struct.pack_into("<I", data, offset, size + delta)
    open(path, "wb").write(bytes(data))


def main(out):
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    # Good archives.
    build(p("good.zip"), ["readme.txt", "sub/", "sub/data.bin", "nested/deep/file.txt"])
    build(p("utf8.zip"), ["中文/资源.txt", "Größe.txt"])
    build(p("zip64.zip"), ["readme.txt", "big/part.bin"], zip64=True)
    build(p("blocked.zip"), ["readme.txt", "nested/deep/file.txt", "zz-blocker"])
    build(p("linked-sub.zip"), ["readme.txt", "sub/data.bin"])
    build(p("self.zip"), ["pack.zip"])
    build(p("pack-a.zip"), ["PackA/profile.json"])
    build(p("append-only.zip"), ["keep/new.txt", "zz-blocker"])
    # Replaces files at the top and in an existing folder, adds nested and empty folders.
    build(p("fault-loop.zip"), ["readme.txt", "sub/data.bin", "nested/deep/file.txt", "empty/", "new/a.txt",
                                "new/b.txt"])
    # Long enough to expand that a test can catch the child still running.
    build(p("many.zip"), ["many/%05d.txt" % i for i in range(20000)])
    # Enough entries that a commit cannot end before a cancel right after its start.
    build(p("thousand.zip"), ["thousand/%04d.txt" % i for i in range(1000)])

    # Archives every expansion must refuse.
    build(p("dotdot.zip"), ["../evil.txt"])
    build(p("backslash-dotdot.zip"), ["a\\..\\..\\evil.txt"])
    build(p("drive.zip"), ["C:/Windows/evil.txt"])
    build(p("rooted.zip"), ["/etc/evil.txt"])
    build(p("blank.zip"), ["   "])
    build(p("dot-segment.zip"), ["a/./b.txt"])
    build(p("empty-segment.zip"), ["a//b.txt"])
    build(p("trailing-dot.zip"), ["folder./b.txt"])
    build(p("trailing-space.zip"), ["b.txt "])
    build(p("device-con.zip"), ["docs/con.txt"])
    build(p("device-lpt1.zip"), ["LPT1"])
    build(p("device-nul.zip"), ["nul.tar.gz"])
    build(p("invalid-char.zip"), ["what?.txt"])
    build(p("duplicate.zip"), ["A/x.txt", "a/X.TXT"])
    build(p("duplicate-utf8.zip"), ["Ärger/x.txt", "ärger/x.txt"])
    build(p("symlink.zip"), [with_attributes("link", (0o120777 << 16))])
    build(p("reparse.zip"), [with_attributes("point", 0x400 | 0x20, system=0)])
    build(p("zip64-dotdot.zip"), ["ok.txt", "../evil.txt"], zip64=True)
    build(p("late-bad.zip"), ["first.txt", "sub/second.txt", "../evil.txt"])
    build(p("file-then-folder.zip"), ["a", "a/b.txt"])
    build(p("folder-then-file.zip"), ["A/b.txt", "a"])
    build(p("declared-huge.zip"), ["big.bin"])
    lie_about_size(p("declared-huge.zip"), 0xF0000000)

    build(p("size-larger.zip"), ["big.bin"])
    lie_about_size(p("size-larger.zip"), 10)
    build(p("size-smaller.zip"), ["big.bin"])
    lie_about_size(p("size-smaller.zip"), -5)

    # A real symbolic link stored by Debian's zip tool.
    if shutil.which("zip"):
        with tempfile.TemporaryDirectory() as tree:
            os.symlink("/etc/passwd", os.path.join(tree, "passwd-link"))
            subprocess.run(["zip", "-q", "-y", p("zip-tool-symlink.zip"), "passwd-link"], cwd=tree, check=True)


if __name__ == "__main__":
    main(sys.argv[1])
