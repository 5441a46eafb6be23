#!/usr/bin/env python3
"""Generate Src/QKBase/Src/Base/GbkTables.cpp, the GBK (code page 936) tables.

Forward pages come from Python's "gbk" codec, which holds the same 21,791
double-byte pairs as glibc's CP936 (the euro byte 0x80 is handled in code).
Reverse pages are the exact inverse plus one-way best-fit entries for
characters without a pair of their own: each takes the pair of the single
character its NFKC decomposition gives (parentheses dropped, Latin capitals
lower-cased), with a few fixed look-alike / simplified-form exceptions.

Usage: tools/gen_gbk_tables.py [output.cpp]   (default: the path above)
The output is deterministic; re-run and commit it when this script changes.
"""

import os
import sys
import unicodedata

SECOND_BYTES = list(range(0x40, 0x7F)) + list(range(0x80, 0xFF))


def forward_table():
    fwd = {}
    for lead in range(0x81, 0xFF):
        for trail in SECOND_BYTES:
            try:
                text = bytes([lead, trail]).decode("gbk")
            except UnicodeDecodeError:
                continue
            if len(text) != 1:
                continue
            cp = ord(text)
            # user-defined areas map into the private use area; leave them out
            if 0xE000 <= cp <= 0xF8FF:
                continue
            fwd[(lead, trail)] = cp
    return fwd


def ranges(*spans):
    out = []
    for span in spans:
        if isinstance(span, tuple):
            out.extend(range(span[0], span[1] + 1))
        else:
            out.append(span)
    return out


LATIN_CAPITALS = [0x0100, 0x0112, 0x011A, 0x012A, 0x014C, 0x016A, 0x01CD, 0x01CF,
                  0x01D1, 0x01D3, 0x01D5, 0x01D7, 0x01D9, 0x01DB]

# Characters whose pair is taken from a look-alike.
LOOK_ALIKES = {0x01C1: (0xA1, 0xCE), 0x203E: (0xA3, 0xFE),
               0x2218: (0xA1, 0xE3), 0x223C: (0xA1, 0xAB)}

# Enclosed ideographs whose decomposition is a traditional form: they take
# the pair of the simplified form.
SIMPLIFIED = {"財": "财", "労": "劳", "監": "监", "資": "资", "協": "协",
              "適": "适", "優": "优", "項": "项"}
SIMPLIFIED_FROM = [0x3236, 0x3238, 0x323C, 0x323E, 0x323F, 0x3296, 0x3298,
                   0x329C, 0x329D, 0x32A0, 0x32AC, 0x32AE, 0x32AF]

# U+FA16 decomposes to U+732A; it takes the pair of U+8C6C instead.
FIXED_TARGET = {0xFA16: 0x8C6C}


def best_fit_characters(fwd_chars):
    chars = list(LATIN_CAPITALS) + [0x01C1, 0x203E, 0x2218, 0x223C]
    chars += ranges((0x3192, 0x319F), (0x322A, 0x3230), (0x3232, 0x3243),
                    (0x3280, 0x329D), (0x329F, 0x32A2), (0x32A9, 0x32B0))
    chars += [c for c in range(0xF900, 0xFA2E) if c not in fwd_chars]
    return chars


def best_fit_target(cp):
    """The code point whose pair `cp` borrows."""
    if cp in FIXED_TARGET:
        return FIXED_TARGET[cp]
    norm = unicodedata.normalize("NFKC", chr(cp))
    if cp in LATIN_CAPITALS:
        norm = norm.lower()
    if 0x3200 <= cp <= 0x3243:
        if not (norm.startswith("(") and norm.endswith(")")):
            raise SystemExit("U+%04X: unexpected decomposition %r" % (cp, norm))
        norm = norm[1:-1]
    if cp in SIMPLIFIED_FROM:
        if norm not in SIMPLIFIED:
            raise SystemExit("U+%04X: no simplified form for %r" % (cp, norm))
        norm = SIMPLIFIED[norm]
    if len(norm) != 1:
        raise SystemExit("U+%04X: decomposition %r is not one character" % (cp, norm))
    return ord(norm)


def reverse_table(fwd):
    rev = {}
    for pair, cp in fwd.items():
        if cp in rev:
            raise SystemExit("U+%04X has two pairs" % cp)
        rev[cp] = pair
    fwd_chars = set(rev)
    own_compat = sorted(c for c in fwd_chars if 0xF900 <= c <= 0xFA2D)
    if len(own_compat) != 21:
        raise SystemExit("expected 21 compatibility ideographs with pairs, got %d" % len(own_compat))

    best = best_fit_characters(fwd_chars)
    if len(best) != 380 or len(set(best)) != 380:
        raise SystemExit("expected 380 best-fit characters, got %d" % len(best))
    for cp in best:
        if cp in rev:
            raise SystemExit("U+%04X already has a pair" % cp)
        if cp in LOOK_ALIKES:
            pair = LOOK_ALIKES[cp]
        else:
            target = best_fit_target(cp)
            if target not in fwd_chars:
                raise SystemExit("U+%04X: target U+%04X has no pair" % (cp, target))
            pair = rev[target]
        rev[cp] = pair
    return rev


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "Src", "QKBase", "Src", "Base", "GbkTables.cpp")

    fwd = forward_table()
    if len(fwd) != 21791:
        raise SystemExit("expected 21791 pairs, got %d" % len(fwd))
    rev = reverse_table(fwd)
    if len(rev) != 22171:
        raise SystemExit("expected 22171 reverse entries, got %d" % len(rev))
    if any(cp < 0x80 or cp > 0xFFFF for cp in rev):
        raise SystemExit("reverse entry outside U+0080..U+FFFF")
    latin1 = sorted(cp for cp in rev if cp < 0x100)
    if len(latin1) != 20:
        raise SystemExit("expected 20 Latin-1 pairs, got %d" % len(latin1))

    fwd_pages = sorted(set(lead for lead, _ in fwd))
    # The 0xDC page is present but holds no entries.
    rev_pages = sorted(set(cp >> 8 for cp in rev) | {0xDC})
    if len(fwd_pages) != 126 or len(rev_pages) != 103:
        raise SystemExit("unexpected page counts %d / %d" % (len(fwd_pages), len(rev_pages)))

    lines = []
    emit = lines.append
    emit("// Generated by tools/gen_gbk_tables.py; do not edit by hand.")
    emit("// GBK (code page 936) double-byte tables: %d pairs forward, %d entries reverse."
         % (len(fwd), len(rev)))
    emit("// All tables are constant-initialised, so they are usable from any")
    emit("// static initialiser.")
    emit("")
    emit('#include "Base/CodePage.h"')
    emit("")
    emit("namespace {")
    emit("")
    for lead in fwd_pages:
        emit("constexpr uint32_t c2u_%02X[256] = {" % lead)
        row = [fwd.get((lead, trail), 0) for trail in range(256)]
        for i in range(0, 256, 8):
            emit("    " + " ".join("0x%04X," % v for v in row[i:i + 8]))
        emit("};")
    emit("")
    for page in rev_pages:
        emit("constexpr unsigned char u2c_%02X[512] = {" % page)
        flat = []
        for low in range(256):
            flat.extend(rev.get((page << 8) | low, (0, 0)))
        for i in range(0, 512, 16):
            emit("    " + " ".join("0x%02X," % v for v in flat[i:i + 16]))
        emit("};")
    emit("")
    emit("}  // namespace")
    emit("")
    emit("extern \"C\" {")
    emit("")
    emit("const uint32_t* const page_charset2uni[256] = {")
    for i in range(0, 256, 8):
        emit("    " + " ".join(("c2u_%02X," % j) if j in fwd_pages else "nullptr,"
                               for j in range(i, i + 8)))
    emit("};")
    emit("")
    emit("const unsigned char* const page_uni2charset[256] = {")
    for i in range(0, 256, 8):
        emit("    " + " ".join(("u2c_%02X," % j) if j in rev_pages else "nullptr,"
                               for j in range(i, i + 8)))
    emit("};")
    emit("")
    emit("}  // extern \"C\"")
    emit("")

    with open(out_path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines))
    print("wrote %s: %d pairs, %d reverse entries, %d + %d pages"
          % (out_path, len(fwd), len(rev), len(fwd_pages), len(rev_pages)))


if __name__ == "__main__":
    main()
