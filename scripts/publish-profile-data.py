#!/usr/bin/env python3
"""Writes the resource-pack configuration ("ProfileData") for a folder of ZIPs.

usage: publish-profile-data.py ZIP_DIR BASE_URL OUT_FILE

Each ZIP becomes one profile named after its file (underscores read as
blanks: "Loom_K65.zip" is the profile "Loom K65"), served at BASE_URL + the
file name, with the MD5 and the SHA-256 of its bytes. The ZIPs themselves stay where they are,
so ZIP_DIR should be the folder BASE_URL serves.
"""
import hashlib
import json
import os
import sys
import urllib.parse


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    zip_dir, base_url, out_file = argv[1:]
    if not base_url.endswith("/"):
        base_url += "/"
    profiles = {}
    for name in sorted(os.listdir(zip_dir)):
        if not name.lower().endswith(".zip"):
            continue
        with open(os.path.join(zip_dir, name), "rb") as f:
            content = f.read()
        profile = name[:-4].replace("_", " ")
        profiles[profile] = {"fileURL": base_url + urllib.parse.quote(name),
                             "md5": hashlib.md5(content).hexdigest(),
                             "sha256": hashlib.sha256(content).hexdigest()}
    if not profiles:
        print("publish-profile-data: no ZIP files in " + zip_dir, file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(out_file)), exist_ok=True)
    temporary = out_file + ".part"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump({"ProfileData": profiles}, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(temporary, out_file)
    print("wrote %d resource packs to %s" % (len(profiles), out_file))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
