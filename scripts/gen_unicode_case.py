#!/usr/bin/env python3
"""Writes src/utils/unicode_case_table.inc: the Unicode tables behind utils/text.cpp.

Usage: python3 scripts/gen_unicode_case.py [OUTPUT]   (default: the path above)

The data comes from this Python's unicodedata and str methods, so the tables follow
its Unicode version (printed into the output). Tables, each sorted by first code point
and free of overlaps so the C++ side can binary-search them:
  LOWER_CASE_RANGES   simple lower-case mappings as (first, last, delta, stride)
                      runs; U+0130, the only multi-character lower-case mapping, is
                      handled in code.
  CASED_RANGES        the Cased property (Lowercase | Uppercase | Lt).
  CASE_IGNORABLE_RANGES  the Case_Ignorable property.
  DEBUG_ESCAPED_RANGES   non-ASCII code points the quoted debug form writes as \\u{..}:
                      the non-printable ones (Cc Cf Cs Co Cn Zl Zp Zs) and the
                      Grapheme_Extend ones.
"""

import os
import sys
import unicodedata

MAX_CP = 0x10FFFF

# PropList.txt's Other_Grapheme_Extend (Unicode 14); unicodedata does not expose it.
# Grapheme_Extend = Mn + Me + Other_Grapheme_Extend.
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE), (0x09D7, 0x09D7), (0x0B3E, 0x0B3E), (0x0B57, 0x0B57),
    (0x0BBE, 0x0BBE), (0x0BD7, 0x0BD7), (0x0CC2, 0x0CC2), (0x0CD5, 0x0CD6),
    (0x0D3E, 0x0D3E), (0x0D57, 0x0D57), (0x0DCF, 0x0DCF), (0x0DDF, 0x0DDF),
    (0x1B35, 0x1B35), (0x200C, 0x200C), (0x302E, 0x302F), (0xFF9E, 0xFF9F),
    (0x1133E, 0x1133E), (0x11357, 0x11357), (0x114B0, 0x114B0), (0x114BD, 0x114BD),
    (0x115AF, 0x115AF), (0x11930, 0x11930), (0x1D165, 0x1D165), (0x1D16E, 0x1D172),
    (0xE0020, 0xE007F),
]


def is_surrogate(cp):
    return 0xD800 <= cp <= 0xDFFF


def is_cased(ch):
    # For one character, islower/isupper test the Lowercase/Uppercase properties.
    return ch.islower() or ch.isupper() or unicodedata.category(ch) == "Lt"


def final_sigma_probe(ch):
    """(case_ignorable, cased) as str.lower()'s own Final_Sigma rule sees them.

    'AΣ' + ch + 'A': the sigma is not final when ch is case-ignorable (the
    following 'A' counts) or cased. 'AΣ' + ch: not final only when ch is cased and
    not case-ignorable. For a case-ignorable character the rule never asks
    whether it is cased, so that answer is None.
    """
    ignorable_or_cased = ("A\u03a3" + ch + "A").lower()[1] == "\u03c3"
    cased_not_ignorable = ("A\u03a3" + ch).lower()[1] == "\u03c3"
    if not ignorable_or_cased:
        return False, False
    if cased_not_ignorable:
        return False, True
    return True, None


def ranges_of(predicate):
    out = []
    start = None
    for cp in range(MAX_CP + 2):
        inside = cp <= MAX_CP and predicate(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def lower_case_runs():
    mapped = []
    for cp in range(MAX_CP + 1):
        if is_surrogate(cp):
            continue
        lower = chr(cp).lower()
        if lower == chr(cp):
            continue
        if len(lower) != 1:
            if cp != 0x130:
                sys.exit(f"unexpected multi-character lower case of U+{cp:04X}")
            continue
        mapped.append((cp, ord(lower) - cp))
    # Runs of equal delta with a constant step of 1 or 2 (the alternating
    # upper/lower blocks of Latin Extended and similar use step 2).
    runs = []
    for cp, delta in mapped:
        if runs:
            first, last, run_delta, stride = runs[-1]
            step = cp - last
            if run_delta == delta and step in (1, 2) and (stride is None or stride == step):
                runs[-1] = (first, cp, delta, step)
                continue
        runs.append((cp, cp, delta, None))
    return [(f, l, d, s or 1) for f, l, d, s in runs]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "src", "utils", "unicode_case_table.inc")

    cased = [False] * (MAX_CP + 1)
    ignorable = [False] * (MAX_CP + 1)
    for cp in range(MAX_CP + 1):
        if is_surrogate(cp):
            continue
        ch = chr(cp)
        cased[cp] = is_cased(ch)
        probe_ignorable, probe_cased = final_sigma_probe(ch)
        ignorable[cp] = probe_ignorable
        if probe_cased is not None and probe_cased != cased[cp]:
            sys.exit(f"Cased of U+{cp:04X} disagrees with str.lower()")

    grapheme_extend = [False] * (MAX_CP + 1)
    for cp in range(MAX_CP + 1):
        if not is_surrogate(cp) and unicodedata.category(chr(cp)) in ("Mn", "Me"):
            grapheme_extend[cp] = True
    for first, last in OTHER_GRAPHEME_EXTEND:
        for cp in range(first, last + 1):
            grapheme_extend[cp] = True

    def debug_escaped(cp):
        if cp < 0x80:
            return False
        # Surrogates never reach the table's users (they are not valid UTF-8).
        return is_surrogate(cp) or grapheme_extend[cp] or not chr(cp).isprintable()

    lower = lower_case_runs()
    tables = [
        ("CASED_RANGES", ranges_of(lambda cp: cased[cp])),
        ("CASE_IGNORABLE_RANGES", ranges_of(lambda cp: ignorable[cp])),
        ("DEBUG_ESCAPED_RANGES", ranges_of(debug_escaped)),
    ]

    lines = [
        "// Generated by scripts/gen_unicode_case.py from Python "
        f"{sys.version_info.major}.{sys.version_info.minor} unicodedata "
        f"(Unicode {unicodedata.unidata_version}). Do not edit by hand.",
        "// Expects LowerCaseRange and CodePointRange to be declared by the includer.",
        "",
        "constexpr LowerCaseRange LOWER_CASE_RANGES[] = {",
    ]
    for first, last, delta, stride in lower:
        lines.append(f"    {{0x{first:X}, 0x{last:X}, {delta}, {stride}}},")
    lines.append("};")
    for name, ranges in tables:
        lines += ["", f"constexpr CodePointRange {name}[] = {{"]
        row = []
        for first, last in ranges:
            row.append(f"{{0x{first:X}, 0x{last:X}}},")
            if len(row) == 5:
                lines.append("    " + " ".join(row))
                row = []
        if row:
            lines.append("    " + " ".join(row))
        lines.append("};")
    with open(output, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    sizes = ", ".join(f"{name} {len(r)}" for name, r in tables)
    print(f"wrote {output}: LOWER_CASE_RANGES {len(lower)}, {sizes}")


if __name__ == "__main__":
    main()
