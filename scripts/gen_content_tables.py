#!/usr/bin/env python3
"""Writes the character tables behind src/views/entities.cpp and
confusables.cpp:

  src/views/entities_table.inc
      ENTITY_CI_*      named entities looked up after lower-casing the name,
      ENTITY_CS_*      Greek letter names looked up exactly as written,
                       both grouped by name length (2 to 7 bytes), sorted by name;
      TRANSLIT_DENSE   one ASCII byte (0 for none) per code point from
                       TRANSLIT_DENSE_FIRST on, TRANSLIT_SPARSE the rest, sorted.
                       The full-width forms U+FF01..U+FF5E are a rule in code.
  src/views/confusables_table.inc
      CONFUSABLE_RANGES  (first, last, replacement) runs, sorted, disjoint.

Usage: python3 scripts/gen_content_tables.py [OUTPUT_DIR]
       (default: src/views beside this script's repository)

The entity, transliteration and listed confusable rows are the literal lists below.
The confusable rows of the Mathematical Alphanumeric Symbols block come from this
Python's unicodedata (NFKC), so they follow its Unicode version, which is printed
into the output; the counts are checked against the expected table sizes.
"""

import os
import sys
import unicodedata

# --- Named entities ------------------------------------------------------------

# (code point, names); matched after lower-casing the name.
ENTITIES_CASE_INSENSITIVE = [
    (0x0009, ["tab"]),
    (0x000A, ["newline"]),
    (0x0020, ["nbsp"]),
    (0x0021, ["excl"]),
    (0x0022, ["quot"]),
    (0x0023, ["num"]),
    (0x0024, ["dollar"]),
    (0x0025, ["percnt"]),
    (0x0026, ["amp"]),
    (0x0027, ["apos"]),
    (0x0028, ["lpar"]),
    (0x0029, ["rpar"]),
    (0x002A, ["ast", "midast"]),
    (0x002B, ["plus"]),
    (0x002C, ["comma"]),
    (0x002D, ["dash", "hyphen"]),
    (0x002E, ["dot", "period"]),
    (0x002F, ["sol"]),
    (0x003A, ["colon"]),
    (0x003B, ["semi"]),
    (0x003C, ["lt"]),
    (0x003D, ["eq", "equals"]),
    (0x003E, ["gt"]),
    (0x003F, ["quest"]),
    (0x0040, ["at", "commat"]),
    (0x005B, ["lbrack", "lsqb"]),
    (0x005C, ["bsol"]),
    (0x005D, ["rbrack", "rsqb"]),
    (0x005E, ["circ", "hat"]),
    (0x005F, ["lowbar"]),
    (0x0060, ["grave"]),
    (0x007B, ["lbrace", "lcub"]),
    (0x007C, ["verbar", "vert"]),
    (0x007D, ["rbrace", "rcub"]),
    (0x007E, ["tilde"]),
    (0x00D7, ["times"]),
    (0x00DF, ["szlig"]),
    (0x2013, ["ndash"]),
    (0x2014, ["mdash"]),
    (0x2018, ["lsquo"]),
    (0x2019, ["rsquo"]),
    (0x201C, ["ldquo"]),
    (0x201D, ["rdquo"]),
    (0x2022, ["bull"]),
    (0x2026, ["hellip"]),
    (0x20AC, ["euro"]),
    (0x2122, ["trade"]),
]

# Consecutive code points from a first one, one name each.
ENTITY_RUNS_CASE_INSENSITIVE = [
    (0x00A1, "iexcl cent pound curren yen brvbar sect uml copy ordf laquo not shy reg "
             "macr deg plusmn sup2 sup3 acute micro para middot cedil sup1 ordm raquo "
             "frac14 frac12 frac34 iquest"),
    (0x00E0, "agrave aacute acirc atilde auml aring aelig ccedil egrave eacute ecirc euml "
             "igrave iacute icirc iuml eth ntilde ograve oacute ocirc otilde ouml divide "
             "oslash ugrave uacute ucirc uuml yacute thorn yuml"),
]

# The Greek capitals U+0391..U+03A9 (no U+03A2); the same names in lower case give
# the small letters U+03B1..U+03C9 (no final sigma U+03C2). Matched exactly.
GREEK_NAMES = ("Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota Kappa Lambda Mu Nu Xi "
               "Omicron Pi Rho Sigma Tau Upsilon Phi Chi Psi Omega").split()

# --- Confusables -----------------------------------------------------------------

# (replacement, keys as hexadecimal code points; "A to B" includes both ends).
CONFUSABLES_LISTED = [
    (0x0020, "00A0, 00C2, 1680, 2000 to 200A, 2028 to 2029, 202F, 205F"),
    (0x0021, "01C3, 2D51, FF01"),
    (0x0026, "A778"),
    (0x0027, "0060, 00B4, 02B9, 02BB to 02BE, 02C8, 02CA to 02CB, 02F4, 0374, 0384, 055A, 055D, 05D9, 05F3, 07F4 to 07F5, 144A, 16CC, 1FBD, 1FBF, 1FEF, 1FFD to 1FFE, 2018 to 2019, 201B, 2032, 2035, A78C, FF07, FF40, 16F51 to 16F52"),
    (0x0028, "2768, 2772, 3014, FD3E, FF3B"),
    (0x0029, "2769, 2773, 3015, FD3F, FF3D"),
    (0x002A, "066D, 204E, 2217, 1031F"),
    (0x002B, "16ED, 2795, 1029B"),
    (0x002C, "00B8, 060D, 066B, 201A, A4F9"),
    (0x002D, "02D7, 06D4, 2010 to 2013, 2043, 2212, 2796, 2CBA, FE58"),
    (0x002E, "0660, 06F0, 0701 to 0702, 2024, A4F8, A60E, 10A50, 1D16D"),
    (0x002F, "1735, 2041, 2044, 2215, 2571, 27CB, 29F8, 2CC6, 2F03, 3033, 30CE, 31D3, 4E3F, 1D23A"),
    (0x0032, "01A7, 03E8, 14BF, A644, A6EF, A75A"),
    (0x0033, "01B7, 021C, 0417, 04E0, 2CCC, A76A, A7AB, 118CA, 16F3B, 1D206"),
    (0x0034, "13CE, 118AF"),
    (0x0035, "01BC, 118BB"),
    (0x0036, "0431, 13EE, 2CD2, 118D5"),
    (0x0037, "104D2, 118C6, 1D212"),
    (0x0038, "0222 to 0223, 09EA, 0A6A, 0B03, 1031A, 1E8CB"),
    (0x0039, "09ED, 0A67, 0B68, 0D6D, 2CCA, A76E, 118AC, 118CC, 118D6"),
    (0x003A, "02D0, 02F8, 0589, 05C3, 0703 to 0704, 0903, 0A83, 16EC, 1803, 1809, 205A, 2236, A4FD, A789, FE30, FF1A"),
    (0x003B, "037E"),
    (0x003C, "02C2, 1438, 16B2, 2039, 276E, 1D236"),
    (0x003D, "1400, 2E40, 30A0, A4FF"),
    (0x003E, "02C3, 1433, 203A, 276F, 16F3F, 1D237"),
    (0x003F, "0241, 0294, 097D, 13AE, A6EB"),
    (0x0041, "0391, 0410, 13AA, 15C5, A4EE, FF21, 102A0, 16F40"),
    (0x0042, "0392, 0412, 13F4, 15F7, 212C, A4D0, A7B4, FF22, 10282, 102A1, 10301"),
    (0x0043, "03F9, 0421, 13DF, 2102, 212D, 216D, 2CA4, A4DA, FF23, 102A2, 10302, 10415, 1051C, 118E9, 118F2, 1F74C"),
    (0x0044, "13A0, 15DE, 15EA, 2145, 216E, A4D3"),
    (0x0045, "0395, 0415, 13AC, 2130, 22FF, 2D39, A4F0, FF25, 10286, 118A6, 118AE"),
    (0x0046, "03DC, 15B4, 2131, A4DD, A798, 10287, 102A5, 10525, 118A2, 118C2, 1D213"),
    (0x0047, "050C, 13C0, 13F3, A4D6"),
    (0x0048, "0397, 041D, 13BB, 157C, 210B to 210D, 2C8E, A4E7, FF28, 102CF"),
    (0x004A, "037F, 0408, 13AB, 148D, A4D9, A7B2, FF2A"),
    (0x004B, "039A, 041A, 13E6, 16D5, 212A, 2C94, A4D7, FF2B, 10518"),
    (0x004C, "13DE, 14AA, 2112, 216C, 2CD0, A4E1, 1041B, 10526, 118A3, 118B2, 16F16, 1D22A"),
    (0x004D, "039C, 03FA, 041C, 13B7, 15F0, 16D6, 2133, 216F, 2C98, A4DF, FF2D, 102B0, 10311"),
    (0x004E, "039D, 2115, 2C9A, A4E0, FF2E, 10513"),
    (0x004F, "0030, 039F, 041E, 0555, 07C0, 09E6, 0B20, 0B66, 12D0, 2C9E, 2D54, 3007, A4F3, FF2F, 10292, 102AB, 10404, 104C2, 10516, 114D0, 118B5, 118E0"),
    (0x0050, "03A1, 0420, 13E2, 146D, 2119, 2CA2, A4D1, FF30, 10295"),
    (0x0051, "211A, 2D55"),
    (0x0052, "01A6, 13A1, 13D2, 1587, 211B to 211D, A4E3, 104B4, 16F35, 1D216"),
    (0x0053, "0405, 054F, 13D5, 13DA, A4E2, FF33, 10296, 10420, 16F3A"),
    (0x0054, "03A4, 0422, 13A2, 22A4, 27D9, 2CA6, A4D4, FF34, 10297, 102B1, 10315, 118BC, 16F0A, 1F768"),
    (0x0055, "054D, 1200, 144C, 222A, 22C3, A4F4, 104CE, 118B8, 16F42"),
    (0x0056, "0474, 0667, 06F7, 13D9, 142F, 2164, 2D38, A4E6, A6DF, 1051D, 118A0, 16F08, 1D20D"),
    (0x0057, "051C, 13B3, 13D4, A4EA, 118E6, 118EF"),
    (0x0058, "03A7, 0425, 166D, 16B7, 2169, 2573, 2CAC, 2D5D, A4EB, A7B3, FF38, 10290, 102B4, 10317, 10322, 10527, 118EC"),
    (0x0059, "03A5, 03D2, 0423, 04AE, 13A9, 13BD, 2CA8, A4EC, FF39, 102B2, 118A4, 16F43"),
    (0x005A, "0396, 13C3, 2124, 2128, A4DC, FF3A, 102F5, 118A9, 118E5"),
    (0x005C, "2216, 27CD, 29F5, 29F9, 2F02, 31D4, 4E36, FE68, FF3C, 1D20F, 1D23B"),
    (0x005E, "02C4, 02C6"),
    (0x005F, "07FA, FE4D to FE4F"),
    (0x0061, "0251, 03B1, 0430, 237A, FF41"),
    (0x0062, "0184, 042C, 13CF, 1472, 15AF"),
    (0x0063, "03F2, 0441, 1D04, 217D, 2CA5, ABAF, FF43, 1043D"),
    (0x0064, "0501, 13E7, 146F, 2146, 217E, A4D2"),
    (0x0065, "00E9, 0435, 04BD, 212E to 212F, 2147, AB32, FF45"),
    (0x0066, "017F, 0584, 1E9D, A799, AB35"),
    (0x0067, "018D, 0261, 0581, 1D83, 210A, FF47"),
    (0x0068, "04BB, 0570, 13C2, 210E, FF48"),
    (0x0069, "00ED, 0131, 0269 to 026A, 02DB, 037A, 03B9, 0456, 04CF, 13A5, 1FBE, 2139, 2148, 2170, 2373, A647, AB75, FF49, 118C3"),
    (0x006A, "03F3, 0458, 2149, FF4A"),
    (0x006C, "0031, 0196, 01C0, 0399, 0406, 04C0, 05C0, 05D5, 05DF, 0627, 0661, 06F1, 07CA, 16C1, 2110 to 2111, 2113, 2160, 217C, 2223, 23FD, 2C92, 2D4F, A4F2, FE8D to FE8E, FF29, FF4C, FFE8, 1028A, 10309, 10320, 16F28, 1E8C7, 1EE00, 1EE80"),
    (0x006E, "0274, 0578, 057C"),
    (0x006F, "03BF, 03C3, 043E, 0585, 05E1, 0647, 0665, 06BE, 06C1, 06D5, 06F5, 0966, 0A66, 0AE6, 0BE6, 0C02, 0C66, 0C82, 0CE6, 0D02, 0D20, 0D66, 0D82, 0E50, 0ED0, 101D, 1040, 10FF, 1D0F, 1D11, 2134, 2C9F, AB3D, FBA6 to FBAD, FEE9 to FEEC, FF4F, 1042C, 104EA, 118C8, 118D7, 1EE24, 1EE64, 1EE84"),
    (0x0070, "03C1, 03F1, 0440, 2374, 2CA3, FF50"),
    (0x0071, "051B, 0563, 0566"),
    (0x0072, "0280, 0433, 1D26, 2C85, AB47 to AB48, AB81"),
    (0x0073, "01BD, 0455, A731, ABAA, FF53, 10448, 118C1"),
    (0x0074, "1D1B"),
    (0x0075, "028B, 03C5, 057D, 1D1C, A79F, AB4E, AB52, 104F6, 118D8"),
    (0x0076, "03BD, 0475, 05D8, 1D20, 2174, 2228, 22C1, ABA9, FF56, 11706, 118C0"),
    (0x0077, "026F, 0461, 051D, 0561, 1D21, AB83, 1170A, 1170E to 1170F"),
    (0x0078, "00D7, 0445, 1541, 157D, 166E, 2179, 292B to 292C, 2A2F, FF58"),
    (0x0079, "0263, 028F, 03B3, 0443, 04AF, 10E7, 1D8C, 1EFF, 213D, AB5A, FF59, 118DC"),
    (0x007A, "1D22, AB93, 118C4"),
    (0x007B, "2774, 1D114"),
    (0x007D, "2775"),
    (0x007E, "02DC, 1FC0, 2053, 223C"),
    (0x00A3, "20A4"),
    (0x00A9, "24B8"),
    (0x00AE, "24C7"),
    (0x00B0, "02DA, 2218, 25CB, 25E6, 2E30"),
    (0x00B6, "2E3F"),
    (0x00B7, "0387, 1427, 16EB, 2022, 2027, 2219, 22C5, 2E31, 30FB, A78F, FF65, 10101"),
    (0x00BA, "1D52, 2070"),
    (0x00C5, "0226"),
    (0x00D6, "0150"),
    (0x00DE, "03F7, 104C4"),
    (0x00DF, "03B2, 03D0, 13F0, A7B5"),
    (0x00E5, "0227"),
    (0x00F7, "2797"),
    (0x00FE, "01BF, 03F8"),
]

MATH_ALPHANUMERIC = (0x1D400, 0x1D7FF)
# Plain ASCII letters and digits of the math block that read as another one, or
# (None) as nothing at all.
MATH_ASCII_EXCEPTIONS = {"I": "l", "0": "O", "1": "l", "m": None}

# --- Transliteration -------------------------------------------------------------

# (ASCII byte, characters; "U+A to U+B" includes both ends).
TRANSLITERATION = [
    (0x20, "U+00A0"),
    (0x22, "U+00AB, U+00BB, U+201C to U+201E"),
    (0x27, "U+2018, U+2019"),
    (0x2A, "U+2022"),
    (0x2C, "U+201A"),
    (0x2D, "U+2010, U+2011, U+2013, U+2014, U+2212"),
    (0x2E, "U+00B7, U+2026"),
    ('A', "U+00C0 to U+00C6, U+0100, U+0102, U+0104, U+01CD, U+01DE, U+01E0, U+01FA, U+0391, U+0410"),
    ('B', "U+0392, U+0412"),
    ('C', "U+00C7, U+0106, U+0108, U+010A, U+010C, U+0421"),
    ('D', "U+00D0, U+010E, U+0110"),
    ('E', "U+00C8 to U+00CB, U+0112, U+0114, U+0116, U+0118, U+011A, U+0395, U+0415"),
    ('G', "U+011C, U+011E, U+0120, U+0122, U+01F4"),
    ('H', "U+0124, U+0126, U+0397, U+041D"),
    ('I', "U+00CC to U+00CF, U+0128, U+012A, U+012C, U+012E, U+0130, U+0132, U+01CF, U+0399, U+0406"),
    ('J', "U+0134, U+0408"),
    ('K', "U+0136, U+039A, U+041A"),
    ('L', "U+0139, U+013B, U+013D, U+013F, U+0141"),
    ('M', "U+039C, U+041C"),
    ('N', "U+00D1, U+0143, U+0145, U+0147, U+014A, U+01F8, U+039D"),
    ('O', "U+00D2 to U+00D6, U+00D8, U+014C, U+014E, U+0150, U+0152, U+01A0, U+01D1, U+01EA, U+01EC, U+039F, U+041E"),
    ('P', "U+00DE, U+03A1, U+0420"),
    ('R', "U+0154, U+0156, U+0158"),
    ('S', "U+015A, U+015C, U+015E, U+0160, U+0218, U+0405, U+1E60"),
    ('T', "U+0162, U+0164, U+0166, U+021A, U+03A4, U+0422, U+1E6A"),
    ('U', "U+00D9 to U+00DC, U+0168, U+016A, U+016C, U+016E, U+0170, U+0172, U+01AF, U+01D3, U+01D5, U+01D7, U+01D9, U+01DB"),
    ('W', "U+0174"),
    ('X', "U+03A7, U+0425"),
    ('Y', "U+00DD, U+0176, U+0178, U+03A5, U+0423"),
    ('Z', "U+0179, U+017B, U+017D, U+0396"),
    ('a', "U+00E0 to U+00E6, U+0101, U+0103, U+0105, U+01CE, U+01DF, U+01E1, U+01FB, U+03B1, U+0430"),
    ('c', "U+00E7, U+0107, U+0109, U+010B, U+010D, U+0441"),
    ('d', "U+00F0, U+010F, U+0111"),
    ('e', "U+00E8 to U+00EB, U+0113, U+0115, U+0117, U+0119, U+011B, U+03B5, U+0435"),
    ('g', "U+011D, U+011F, U+0121, U+0123, U+01F5"),
    ('h', "U+0125, U+0127"),
    ('i', "U+00EC to U+00EF, U+0129, U+012B, U+012D, U+012F, U+0131, U+0133, U+01D0, U+03B9, U+0456"),
    ('j', "U+0135, U+0458"),
    ('k', "U+0137, U+0138, U+03BA"),
    ('l', "U+013A, U+013C, U+013E, U+0140, U+0142"),
    ('n', "U+00F1, U+0144, U+0146, U+0148, U+0149, U+014B, U+01F9"),
    ('o', "U+00F2 to U+00F6, U+00F8, U+014D, U+014F, U+0151, U+0153, U+01A1, U+01D2, U+01EB, U+01ED, U+03BF, U+043E"),
    ('p', "U+00FE, U+03C1, U+0440"),
    ('r', "U+0155, U+0157, U+0159"),
    ('s', "U+00DF, U+015B, U+015D, U+015F, U+0161, U+017F, U+0219, U+0455, U+1E61"),
    ('t', "U+0163, U+0165, U+0167, U+021B, U+03C4, U+1E6B"),
    ('u', "U+00F9 to U+00FC, U+0169, U+016B, U+016D, U+016F, U+0171, U+0173, U+01B0, U+01D4, U+01D6, U+01D8, U+01DA, U+01DC, U+03C5"),
    ('v', "U+03BD"),
    ('w', "U+0175"),
    ('x', "U+03C7, U+0445"),
    ('y', "U+00FD, U+00FF, U+0177, U+0443"),
    ('z', "U+017A, U+017C, U+017E"),
]
FULLWIDTH = (0xFF01, 0xFF5E)  # each gives its code point minus 0xFEE0
TRANSLIT_DENSE_FIRST = 0x00A0
TRANSLIT_DENSE_END = 0x0460  # exclusive: Latin-1 to the end of basic Cyrillic

EXPECTED = {
    "entities_ci": 121,
    "entities_cs": 48,
    "confusables": 1565,
    "confusables_listed": 754,
    "confusables_math": 811,
    "confusable_results": 96,
    "transliteration": 392,
}


def parse_keys(text, prefix=""):
    keys = []
    for item in text.split(","):
        parts = [p.strip() for p in item.split(" to ")]
        nums = []
        for p in parts:
            assert p.startswith(prefix), p
            nums.append(int(p[len(prefix):], 16))
        first, last = nums[0], nums[-1]
        assert len(nums) in (1, 2) and first <= last, item
        keys.extend(range(first, last + 1))
    return keys


def check(name, got):
    if got != EXPECTED[name]:
        sys.exit(f"{name}: expected {EXPECTED[name]} rows, got {got}")


def entity_tables():
    ci = {}
    for cp, names in ENTITIES_CASE_INSENSITIVE:
        for n in names:
            assert n not in ci, n
            ci[n] = cp
    for first, names in ENTITY_RUNS_CASE_INSENSITIVE:
        for i, n in enumerate(names.split()):
            assert n not in ci, n
            ci[n] = first + i
    cs = {}
    capitals = [cp for cp in range(0x0391, 0x03AA) if cp != 0x03A2]
    smalls = [cp for cp in range(0x03B1, 0x03CA) if cp != 0x03C2]
    assert len(GREEK_NAMES) == len(capitals) == len(smalls) == 24
    for name, cap, small in zip(GREEK_NAMES, capitals, smalls):
        cs[name] = cap
        cs[name.lower()] = small
    for table in (ci, cs):
        for n in table:
            assert 2 <= len(n) <= 7 and n.isascii(), n
    for n in ci:
        assert n == n.lower(), n
    check("entities_ci", len(ci))
    check("entities_cs", len(cs))
    return ci, cs


def confusable_map():
    listed = {}
    for result, keys in CONFUSABLES_LISTED:
        for k in parse_keys(keys):
            assert k not in listed, hex(k)
            listed[k] = result
    check("confusables_listed", len(listed))
    math = {}
    for cp in range(MATH_ALPHANUMERIC[0], MATH_ALPHANUMERIC[1] + 1):
        ch = chr(cp)
        if unicodedata.category(ch) == "Cn":
            continue
        form = unicodedata.normalize("NFKC", ch)
        assert len(form) == 1, hex(cp)
        if form.isascii() and form.isalnum():
            to = MATH_ASCII_EXCEPTIONS.get(form, form)
            if to is not None:
                math[cp] = ord(to)
        elif ord(form) in listed:
            math[cp] = listed[ord(form)]
    check("confusables_math", len(math))
    assert not set(math) & set(listed)
    full = {**listed, **math}
    check("confusables", len(full))
    assert all(k != v for k, v in full.items())
    assert min(full) == 0x30 and max(full) == 0x1F768, (hex(min(full)), hex(max(full)))
    check("confusable_results", len(set(full.values())))
    return full


def transliteration_map():
    table = {}
    for byte, keys in TRANSLITERATION:
        value = byte if isinstance(byte, int) else ord(byte)
        assert 0x20 <= value < 0x7F
        for k in parse_keys(keys, "U+"):
            assert k not in table, hex(k)
            table[k] = value
    assert not any(FULLWIDTH[0] <= k <= FULLWIDTH[1] for k in table)
    check("transliteration", len(table) + FULLWIDTH[1] - FULLWIDTH[0] + 1)
    return table


def runs(mapping):
    out = []
    for k in sorted(mapping):
        v = mapping[k]
        if out and out[-1][1] == k - 1 and out[-1][2] == v:
            out[-1][1] = k
        else:
            out.append([k, k, v])
    return out


def header(includer_types):
    return [
        "// Generated by scripts/gen_content_tables.py from Python "
        f"{sys.version_info.major}.{sys.version_info.minor} unicodedata "
        f"(Unicode {unicodedata.unidata_version}). Do not edit by hand.",
        f"// Expects {includer_types} to be declared by the includer.",
        "",
    ]


def c_char(value):
    ch = chr(value)
    if ch in "'\\":
        return "'\\" + ch + "'"
    return "'" + ch + "'"


def entity_arrays(prefix, table):
    lines = []
    by_len = {}
    for name, cp in table.items():
        by_len.setdefault(len(name), []).append((name, cp))
    spans = []
    for length in range(0, 8):
        rows = sorted(by_len.get(length, []))
        if not rows:
            spans.append("{}")
            continue
        array = f"{prefix}_LEN{length}"
        lines.append(f"constexpr EntityRow {array}[] = {{")
        for name, cp in rows:
            lines.append(f'    {{"{name}", 0x{cp:04X}}},')
        lines.append("};")
        spans.append(array)
    lines.append(f"// Indexed by name length in bytes.")
    lines.append(f"constexpr std::span<const EntityRow> {prefix}_BY_LENGTH[] = {{")
    lines.append("    " + ", ".join(spans) + ",")
    lines.append("};")
    lines.append("")
    return lines


def write(path, lines):
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "views")

    ci, cs = entity_tables()
    translit = transliteration_map()
    lines = header("EntityRow {std::string_view name; char32_t cp;}, TranslitRow "
                   "{char32_t cp; char byte;} and <span>")
    lines += entity_arrays("ENTITY_CI", ci)
    lines += entity_arrays("ENTITY_CS", cs)
    lines.append(f"constexpr char32_t TRANSLIT_DENSE_FIRST = 0x{TRANSLIT_DENSE_FIRST:04X};")
    lines.append(f"constexpr char32_t FULLWIDTH_FIRST = 0x{FULLWIDTH[0]:04X};")
    lines.append(f"constexpr char32_t FULLWIDTH_LAST = 0x{FULLWIDTH[1]:04X};")
    lines.append("// One byte per code point from TRANSLIT_DENSE_FIRST; 0 means no row.")
    lines.append("constexpr char TRANSLIT_DENSE[] = {")
    dense = [translit.get(cp, 0) for cp in range(TRANSLIT_DENSE_FIRST, TRANSLIT_DENSE_END)]
    for i in range(0, len(dense), 16):
        cells = ", ".join(c_char(v) if v else "0" for v in dense[i:i + 16])
        lines.append(f"    {cells},  // U+{TRANSLIT_DENSE_FIRST + i:04X}")
    lines.append("};")
    lines.append("constexpr TranslitRow TRANSLIT_SPARSE[] = {")
    for cp in sorted(translit):
        if cp >= TRANSLIT_DENSE_END:
            lines.append(f"    {{0x{cp:04X}, {c_char(translit[cp])}}},")
        else:
            assert cp >= TRANSLIT_DENSE_FIRST, hex(cp)
    lines.append("};")
    write(os.path.join(out_dir, "entities_table.inc"), lines)

    confusables = confusable_map()
    lines = header("ConfusableRange {char32_t first; char32_t last; char32_t to;}")
    lines.append(f"// {len(confusables)} code points in runs of equal replacement.")
    lines.append("constexpr ConfusableRange CONFUSABLE_RANGES[] = {")
    for first, last, to in runs(confusables):
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}, 0x{to:04X}}},")
    lines.append("};")
    write(os.path.join(out_dir, "confusables_table.inc"), lines)


if __name__ == "__main__":
    main()
