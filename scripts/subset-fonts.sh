#!/usr/bin/env bash
# Regenerates the two embedded user-interface fonts in resources/Font from
# Debian's Noto fonts, cut down to the characters the program can show:
# every text of the translation files, printable ASCII, and the non-ASCII
# characters of the string literals in the program's sources (the status
# sentences the update engine reports among them). Run it again after changing any of them.
#
# Needs (only to regenerate, not to build): python3-fonttools,
# fonts-noto-cjk-extra (Noto Sans CJK Medium), fonts-noto-extra (Noto Sans Medium)
# and fonts-noto-core (Noto Sans Math, for the few symbols the other two lack).
#   apt-get install python3-fonttools fonts-noto-cjk-extra fonts-noto-extra fonts-noto-core
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cjk_source="${LOOM_FONT_CJK_SOURCE:-/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc}"
# Face 2 of the collection is the Simplified Chinese one (Noto Sans CJK SC).
cjk_face="${LOOM_FONT_CJK_FACE:-2}"
latin_source="${LOOM_FONT_LATIN_SOURCE:-/usr/share/fonts/truetype/noto/NotoSans-Medium.ttf}"
symbol_source="${LOOM_FONT_SYMBOL_SOURCE:-/usr/share/fonts/truetype/noto/NotoSansMath-Regular.ttf}"
out_dir="$root/resources/Font"
primary_out="$out_dir/MiSans-Demibold-subset.ttf"
supplement_out="$out_dir/DownloaderSupplement-subset.ttf"

python=""
for candidate in python3 /usr/bin/python3; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import fontTools.subset' 2>/dev/null; then
        python="$candidate"
        break
    fi
done
if [ -z "$python" ]; then
    echo "subset-fonts: no python3 with fontTools found (apt-get install python3-fonttools)" >&2
    exit 1
fi
for file in "$cjk_source" "$latin_source" "$symbol_source"; do
    if [ ! -f "$file" ]; then
        echo "subset-fonts: missing source font $file (apt-get install fonts-noto-cjk-extra fonts-noto-extra fonts-noto-core)" >&2
        exit 1
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$python" - "$root" "$cjk_source" "$cjk_face" "$latin_source" "$work" "$symbol_source" <<'PY'
import glob, json, os, re, subprocess, sys
from fontTools.ttLib import TTCollection, TTFont

root, cjk_source, cjk_face, latin_source, work, symbol_source = sys.argv[1:7]

needed = set(chr(c) for c in range(0x20, 0x7F))
# The ellipsis that eliding a long text adds.
needed.add("\u2026")

for path in sorted(glob.glob(os.path.join(root, "resources", "JsonLanguage", "*.json"))):
    with open(path, encoding="utf-8-sig") as f:
        for text in json.load(f).values():
            if isinstance(text, str):
                needed |= set(text)

# Error and status texts without a translation key live in the sources (the
# engine's status sentences in app/statussentences.cpp).
literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
try:
    tracked = subprocess.check_output(["git", "-C", root, "ls-files"], text=True).split()
except (OSError, subprocess.CalledProcessError):
    tracked = [os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "**", "*"), recursive=True)]
for rel in tracked:
    if not rel.endswith((".cpp", ".h")) or rel.startswith(("tests/", "bench/", "tools/")):
        continue
    try:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            content = f.read()
    except (OSError, UnicodeDecodeError):
        continue
    for match in literal.finditer(content):
        needed |= {c for c in match.group(1) if ord(c) > 0x7F}

needed = {c for c in needed if c.isprintable() or c == " "}

primary_cmap = TTCollection(cjk_source).fonts[int(cjk_face)].getBestCmap()
latin_cmap = TTFont(latin_source).getBestCmap()
# Quotation marks and the ellipsis are full-width in the CJK face; Latin and
# Cyrillic texts (and "„…“" pairs whose opening mark only the Latin face has)
# take them from the Latin face, so they are left out of the primary font.
latin_punctuation = set("\u2018\u2019\u201a\u201c\u201d\u201e\u2026\u00ab\u00bb")
missing = sorted(c for c in needed if ord(c) not in primary_cmap or c in latin_punctuation)
symbol_cmap = TTFont(symbol_source).getBestCmap()
# Symbols neither text face has (the help popup's copy mark) come from the math face.
symbols = [c for c in missing if ord(c) not in latin_cmap and ord(c) in symbol_cmap]
uncovered = [c for c in missing if ord(c) not in latin_cmap and ord(c) not in symbol_cmap]

# The supplement carries what the primary lacks, plus ASCII so it is a
# complete font on its own.
supplement = set(missing) | set(chr(c) for c in range(0x20, 0x7F))

with open(os.path.join(work, "primary.txt"), "w", encoding="utf-8") as f:
    f.write("".join(sorted(needed - latin_punctuation)))
with open(os.path.join(work, "supplement.txt"), "w", encoding="utf-8") as f:
    f.write("".join(sorted(supplement)))
with open(os.path.join(work, "symbols.txt"), "w", encoding="utf-8") as f:
    f.write("".join(sorted(symbols)))

print(f"subset-fonts: {len(needed)} characters, {len(missing)} taken from the supplement: {''.join(missing)}")
if symbols:
    print(f"subset-fonts: from the symbol face: {''.join(symbols)}")
if uncovered:
    print(f"subset-fonts: WARNING: no source font has: {''.join(uncovered)}", file=sys.stderr)
PY

# Keep every name record (the licence fields included) and the default
# OpenType layout features; drop nothing else that the renderer uses.
"$python" -m fontTools.subset "$cjk_source" --font-number="$cjk_face" \
    --text-file="$work/primary.txt" --name-IDs='*' --output-file="$primary_out"
"$python" -m fontTools.subset "$latin_source" \
    --text-file="$work/supplement.txt" --name-IDs='*' --output-file="$supplement_out"
# The symbols join the supplement (both faces have 1000 units per em); the
# supplement's names, metrics and licence records are the ones kept.
if [ -s "$work/symbols.txt" ]; then
    "$python" -m fontTools.subset "$symbol_source" --text-file="$work/symbols.txt" --no-hinting \
        --layout-features='' --output-file="$work/symbols.ttf"
    cp "$supplement_out" "$work/supplement.ttf"
    "$python" -m fontTools.merge "$work/supplement.ttf" "$work/symbols.ttf" --output-file="$supplement_out"
fi

# Give both files family names of their own: under its original name the
# primary face would merge with an installed Noto Sans CJK, and Qt would then
# draw some weights with the system's full font instead of this one.
"$python" - "$primary_out" "Loom UI Sans" "$supplement_out" "Loom UI Supplement" <<'PY'
import sys
from fontTools.ttLib import TTFont

def rename(path, family):
    font = TTFont(path, recalcTimestamp=False)
    postscript = family.replace(" ", "") + "-Regular"
    table = font["name"]
    # Typographic family and style would group the face under the old name again.
    table.removeNames(nameID=16)
    table.removeNames(nameID=17)
    version = table.getDebugName(5) or ""
    for name_id, value in ((1, family), (2, "Regular"), (3, f"{postscript};{version}"),
                           (4, family), (6, postscript)):
        table.removeNames(nameID=name_id)
        table.setName(value, name_id, 3, 1, 0x409)
        table.setName(value, name_id, 1, 0, 0)
    if "CFF " in font:
        cff = font["CFF "].cff
        top = cff[cff.fontNames[0]]
        cff.fontNames[0] = postscript
        top.FamilyName = family
        top.FullName = family
    font.save(path)

args = sys.argv[1:]
for path, family in zip(args[0::2], args[1::2]):
    rename(path, family)
PY

ls -l "$primary_out" "$supplement_out"
if command -v dpkg-query >/dev/null 2>&1; then
    dpkg-query -W python3-fonttools fonts-noto-cjk-extra fonts-noto-extra fonts-noto-core 2>/dev/null || true
fi
