#!/usr/bin/env python3
"""Writes a malvex signature database (and, with --hyperscan, its Hyperscan folder)
from a plain text list of signatures. See docs/signatures.md.

    python3 scripts/make-signature-db.py LIST DATABASE [--hyperscan DIR]
        [--version TEXT] [--build-date TEXT]

Each line of LIST is "LIST_NAME NAME PATTERN", separated by white space: the list
the signature goes to (_FlexDBShe, _JSVirSig, _SusDB, ...), its name (no white
space) and its PCRE2 pattern, which is the rest of the line. Blank lines and lines
that start with "#" are skipped.
"""

import argparse
import base64
import codecs
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

# Database lines 0..11, in order.
LISTS = ["_DBShe", "X_DBShe", "_FlexDBShe", "X_FlexDBShe", "XX_FlexDBShe", "_ExceptFlex",
         "_AdwareSig", "_PhishingSig", "_JSVirSig", "X_JSVirSig", "_SusDB", "_CronDB"]

# The Hyperscan database file of each list the scanner checks through Hyperscan.
HS_FILES = {"_FlexDBShe": "hs_php.db", "X_FlexDBShe": "hs_php.db", "XX_FlexDBShe": "hs_php.db",
            "_JSVirSig": "hs_js.db", "X_JSVirSig": "hs_js.db", "_SusDB": "hs_sus.db", "_CronDB": "hs_cron.db"}

# The number in a name that the scanner takes as the Hyperscan id.
HS_ID_IN_NAME = re.compile(r"\w+-\w+-(\d+)-")

# The loader rewrites a few pattern fragments before it keys names by the pattern's
# CRC-32, so the id is taken of the rewritten text. The same rewrites, in its order.
EXACT = [(r"[a-zA-Z0-9_]+?\(\s*[a-zA-Z0-9_]+?=\s*\)", r"\((?<=[a-zA-Z0-9_].)\s*[a-zA-Z0-9_]++=\s*\)")]
LITERAL = [
    (r"([^\?\s])\({0,1}\.[\+\*]\){0,1}\2[a-z]*e", r"(?J)\.[+*](?<=(?<d>[^\?\s])\(..|(?<d>[^\?\s])..)\)?\g{d}[a-z]*e"),
    (r"http://.+?/.+?\.php\?a", r"http://[^?\s]++(?<=\.php)\?a"),
    (r"""\s*['"]\{0,1\}.+?['"]\{0,1\}\s*""", r".+?"),
    (r"""['"]\{0,1\}.+?['"]\{0,1\}""", r".+?"),
]
REGEX = [
    (r"\[a-zA-Z0-9_\]\+\?", r"[a-zA-Z0-9_]+"),
    (r"^\\d\+&@", r"&@(?<=\d..)"),
    (r"""^\['"]\{0,1\}\.?""", ""),
    (r"^@\*", ""),
    (r"^\\s\*", ""),
]
REGEX_FLAGS = re.IGNORECASE | re.MULTILINE | re.DOTALL | re.ASCII

DELIMITERS = "!#%/~"
FLAG_LETTERS = set("ADJSUXimnsux")


class Fault(Exception):
    pass


def loader_form(pattern):
    """The pattern text as the loader keeps it."""
    for find, replace in EXACT:
        if pattern == find:
            pattern = replace
            break
    for find, replace in LITERAL:
        pattern = pattern.replace(find, replace)
    for regex, replace in REGEX:
        pattern = re.sub(regex, lambda _m, r=replace: r, pattern, flags=REGEX_FLAGS)
    return pattern


def hyperscan_form(pattern):
    """(flags, expression) of a pattern: a delimited one ("~body~i") gives its body and
    the letters among i, m and s it carries (all three when it has no letters); any
    other text is the expression itself, caseless, multi-line and dot-all."""
    if len(pattern) > 1 and pattern[0] in DELIMITERS and pattern[1] != pattern[0]:
        last = pattern.rfind(pattern[0])
        letters = pattern[last + 1:]
        if last > 0 and set(letters) <= FLAG_LETTERS:
            return ("".join(f for f in "ims" if f in letters) if letters else "ims"), pattern[1:last]
    return "ims", pattern


def read_list(path):
    try:
        text = Path(path).read_bytes().decode("utf-8")
    except OSError as e:
        raise Fault(f"cannot read {str(path)!r}: {e.strerror}")
    except UnicodeDecodeError as e:
        raise Fault(f"{str(path)!r} is not UTF-8 text ({e.reason} at byte {e.start})")
    signatures = []
    seen_names, seen_patterns = {}, {}
    # Only line feeds end a line: a pattern may hold any other character.
    for number, line in enumerate(text.split("\n"), start=1):
        line = line.removesuffix("\r")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.split(None, 2)
        where = f"{str(path)!r} line {number}"
        if len(fields) < 3:
            raise Fault(f"{where}: expected LIST_NAME NAME PATTERN")
        list_name, name, pattern = fields
        if list_name not in LISTS:
            raise Fault(f"{where}: unknown list {list_name!r} (one of {', '.join(LISTS)})")
        if name in seen_names:
            raise Fault(f"{where}: the name {name!r} is already used on line {seen_names[name]}")
        key = loader_form(pattern)
        if key in seen_patterns:
            raise Fault(f"{where}: the same pattern as line {seen_patterns[key]} (one name per pattern)")
        seen_names[name], seen_patterns[key] = number, number
        signatures.append({"list": list_name, "name": name, "pattern": pattern, "line": number})
    if not signatures:
        raise Fault(f"{str(path)!r} holds no signature")
    return signatures


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def database_file(signatures, version, build_date):
    lines = []
    for list_name in LISTS:
        entries = [s["pattern"] for s in signatures if s["list"] == list_name]
        # A list text needs a line feed to count: every entry ends with one.
        lines.append(b64("".join(e + "\n" for e in entries)) if entries else "")
    lines += ["", ""]  # lines 12 and 13: not read
    lines.append(b64("\n".join(s["name"] for s in signatures)))
    lines.append(b64("\n".join(format(zlib.crc32(loader_form(s["pattern"]).encode("utf-8")), "x")
                               for s in signatures)))
    lines.append(b64(json.dumps({"version": version, "build_date": build_date})))
    text = "\n".join(lines)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)  # raw DEFLATE, no header
    packed = deflate.compress(text.encode("utf-8")) + deflate.flush()
    return codecs.encode(base64.b64encode(packed).decode("ascii"), "rot13")[::-1]


def write_atomically(path, data):
    path = Path(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=path.parent)
    except OSError as e:
        raise Fault(f"cannot write {str(path)!r}: {e.strerror}")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except OSError as e:
        os.unlink(tmp)
        raise Fault(f"cannot write {str(path)!r}: {e.strerror}")


def hyperscan_files(signatures, list_path):
    """The Hyperscan folder's database files: file name -> (bytes, pattern count)."""
    if shutil.which("g++") is None or shutil.which("pkg-config") is None:
        raise Fault("the Hyperscan folder needs g++ and pkg-config (apt-get install g++ pkg-config libhyperscan-dev)")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libhs"], capture_output=True, text=True)
    if flags.returncode != 0:
        raise Fault("pkg-config finds no libhs: apt-get install libhyperscan-dev")
    by_file = {}
    seen_ids = {}
    for s in signatures:
        file = HS_FILES.get(s["list"])
        if file is None:
            continue  # checked by PCRE2 alone
        where = f"{str(list_path)!r} line {s['line']}"
        found = HS_ID_IN_NAME.search(s["name"])
        if found is None:
            raise Fault(f"{where}: the name {s['name']!r} carries no id: with a Hyperscan folder a name "
                        f"needs the form WORD-WORD-NUMBER-... (e.g. Local-PHP-1001-shell)")
        hs_id = int(found.group(1))
        if hs_id > 0xFFFFFFFF:
            raise Fault(f"{where}: the id {hs_id} in {s['name']!r} does not fit 32 bits")
        if hs_id in seen_ids:
            raise Fault(f"{where}: the id {hs_id} of {s['name']!r} is already used on line {seen_ids[hs_id]}")
        seen_ids[hs_id] = s["line"]
        by_file.setdefault(file, []).append((hs_id, *hyperscan_form(s["pattern"])))
    if not by_file:
        raise Fault("no signature is in a list that Hyperscan checks (_FlexDBShe, _JSVirSig, _SusDB, _CronDB, ...)")
    source = Path(__file__).resolve().parent / "hs-compile.cpp"
    files = {}
    with tempfile.TemporaryDirectory() as tmp:
        tool = Path(tmp) / "hs-compile"
        built = subprocess.run(["g++", "-std=c++17", "-O1", "-o", str(tool), str(source)] + flags.stdout.split(),
                               capture_output=True, text=True)
        if built.returncode != 0:
            raise Fault(f"cannot compile {str(source)!r}:\n{built.stderr}")
        for file, patterns in sorted(by_file.items()):
            feed = "".join(f"{hs_id}\t{flags or '-'}\t{expression}\n" for hs_id, flags, expression in patterns)
            out = Path(tmp) / file
            run = subprocess.run([str(tool), str(out)], input=feed.encode("utf-8"), capture_output=True)
            if run.returncode != 0:
                raise Fault(f"{file}: {run.stderr.decode('utf-8', 'replace').strip()}")
            files[file] = (out.read_bytes(), len(patterns))
    return files


def write_hyperscan_folder(folder, files, version):
    folder = Path(folder)
    try:
        folder.mkdir(parents=True, exist_ok=True)
        # A file of an earlier build that this list no longer fills would still be read.
        for stale in sorted(set(HS_FILES.values()) - set(files)):
            (folder / stale).unlink(missing_ok=True)
    except OSError as e:
        raise Fault(f"cannot prepare {str(folder)!r}: {e.strerror}")
    for file, (data, count) in files.items():
        write_atomically(folder / file, data)
        print(f"{str(folder / file)!r}: {count} pattern(s)")
    write_atomically(folder / "version.txt", (version + "\n").encode("utf-8"))


def main():
    parser = argparse.ArgumentParser(description="Write a malvex signature database from a signature list.")
    parser.add_argument("list", help="the signature list: LIST_NAME NAME PATTERN per line")
    parser.add_argument("database", help="the database file to write")
    parser.add_argument("--hyperscan", metavar="DIR", help="also build the Hyperscan folder for it in DIR")
    parser.add_argument("--version", default="local-1", help="the database version (default: local-1)")
    parser.add_argument("--build-date", default=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"))
    args = parser.parse_args()
    try:
        signatures = read_list(args.list)
        # Everything is built before anything is written, so that a failure leaves the
        # database and its folder as they were, still belonging together.
        database = database_file(signatures, args.version, args.build_date).encode("ascii")
        files = hyperscan_files(signatures, args.list) if args.hyperscan else None
        write_atomically(args.database, database)
        print(f"{args.database!r}: {len(signatures)} signature(s)")
        if files is not None:
            write_hyperscan_folder(args.hyperscan, files, args.version)
    except Fault as e:
        print(f"make-signature-db: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
