#!/usr/bin/env python3
"""Puts one file back from a purivox backup archive; safe to run as root.

    restore-backup.py ARCHIVE ENTRY [TARGET]

ENTRY is a name the archive lists (`unzip -l ARCHIVE`), TARGET the file to write;
it defaults to "/" followed by ENTRY. (A later copy of the same file is listed as
"NAME.1", "NAME.2", ...: give the file's own path as TARGET.)

The archive must be what the cleaner wrote: a regular file of the user running this
script, with one link, that nobody else may read or write, reached without a
symbolic link. The entry must record a regular file, its mode, owner and group (the
Info-ZIP Unix uid/gid field) and its mtime; an owner of uid 0 or group 0 is refused
(a crontab's copy goes back with `crontab -u USER FILE`).

The entry is read into a private temporary file. A child process that holds only the
recorded owner's uid and group, and no other group, then writes it back, so the write
reaches nothing that owner could not change itself: it walks TARGET from "/" one
directory at a time without following links, refuses a symbolic link or anything but
a directory at every level and anything but a regular file (or nothing) at the end,
writes a new file beside the target under an unpredictable name, gives it the
recorded owner, group, mode (set-id bits included) and mtime, syncs it and renames it
over the target.

Exit status: 0 restored, 1 failed, 2 refused (or a wrong command line).
"""

import calendar
import os
import secrets
import shutil
import stat
import struct
import sys
import tempfile
import time
import zipfile

EXTRA_TIMESTAMP = 0x5455   # "UT": flags, then the mtime as signed 32-bit seconds
EXTRA_UNIX_OWNER = 0x7875  # "ux": version 1, uid size and uid, gid size and gid
UNIX = 3                   # the "made by" system of an entry with Unix attributes


class Refused(Exception):
    pass


def shown(path):
    return ascii(path)


def walk_to_parent(path):
    """An O_PATH descriptor of the directory that holds PATH's last component, and
    that component; a symbolic link or a non-directory at any level is refused."""
    if not path.startswith("/"):
        path = os.path.join(os.getcwd(), path)
    parts = [p for p in path.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        raise Refused(f"{shown(path)}: no file name, or a '..' component")
    fd = os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for part in parts[:-1]:
            try:
                next_fd = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            except OSError as error:
                raise Refused(f"{shown(path)}: {shown(part)} is a symbolic link or not a directory "
                              f"({error.strerror})") from None
            os.close(fd)
            fd = next_fd
    except BaseException:
        os.close(fd)
        raise
    return fd, parts[-1]


def open_archive(path):
    parent, name = walk_to_parent(path)
    try:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=parent)
        except OSError as error:
            raise Refused(f"archive {shown(path)}: {error.strerror}") from None
    finally:
        os.close(parent)
    st = os.fstat(fd)
    if (not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_nlink != 1
            or st.st_mode & 0o077):
        os.close(fd)
        raise Refused(f"archive {shown(path)}: not a regular file of uid {os.geteuid()} with one link "
                      "and no access for others, so not one the cleaner wrote")
    return os.fdopen(fd, "rb")


def extra_fields(blob):
    fields = {}
    at = 0
    while at + 4 <= len(blob):
        field_id, size = struct.unpack_from("<HH", blob, at)
        fields.setdefault(field_id, blob[at + 4:at + 4 + size])
        at += 4 + size
    return fields


def recorded(info):
    """Mode, uid, gid and mtime (seconds) recorded for an entry."""
    mode = info.external_attr >> 16
    if info.create_system != UNIX or not stat.S_ISREG(mode):
        raise Refused(f"entry {shown(info.filename)}: not recorded as a regular Unix file")
    fields = extra_fields(info.extra)
    owner = fields.get(EXTRA_UNIX_OWNER, b"")
    if len(owner) < 3 or owner[0] != 1:
        raise Refused(f"entry {shown(info.filename)}: no owner recorded")
    uid_size = owner[1]
    gid_size = owner[2 + uid_size] if len(owner) > 2 + uid_size else 0
    if uid_size not in (1, 2, 4, 8) or gid_size not in (1, 2, 4, 8) or len(owner) < 3 + uid_size + gid_size:
        raise Refused(f"entry {shown(info.filename)}: owner field malformed")
    uid = int.from_bytes(owner[2:2 + uid_size], "little")
    gid = int.from_bytes(owner[3 + uid_size:3 + uid_size + gid_size], "little")
    timestamp = fields.get(EXTRA_TIMESTAMP, b"")
    if len(timestamp) >= 5 and timestamp[0] & 1:
        mtime = struct.unpack_from("<i", timestamp, 1)[0]
    else:
        mtime = calendar.timegm(info.date_time)  # the writer keeps entry times in UTC
    return stat.S_IMODE(mode), uid, gid, mtime


def write_back(source, target, mode, uid, gid, mtime):
    """Runs with the owner's rights only."""
    parent, name = walk_to_parent(target)
    try:
        try:
            st = os.stat(name, dir_fd=parent, follow_symlinks=False)
        except FileNotFoundError:
            st = None
        if st is not None and not stat.S_ISREG(st.st_mode):
            raise Refused(f"{shown(target)}: not a regular file (a link, directory, FIFO or device)")
        temp = f".{name}.restore-{secrets.token_hex(8)}"
        out = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                      dir_fd=parent)
        try:
            with os.fdopen(os.dup(source), "rb") as data, os.fdopen(os.dup(out), "wb") as sink:
                data.seek(0)
                shutil.copyfileobj(data, sink)
            made = os.fstat(out)
            if (made.st_uid, made.st_gid) != (uid, gid):
                os.fchown(out, uid, gid)
            os.fchmod(out, mode)
            os.utime(out, ns=(time.time_ns(), mtime * 1_000_000_000))
            os.fsync(out)
            os.rename(temp, name, src_dir_fd=parent, dst_dir_fd=parent)
        except BaseException:
            os.unlink(temp, dir_fd=parent)
            raise
        finally:
            os.close(out)
        try:
            directory = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=parent)
            try:
                os.fsync(directory)
            finally:
                os.close(directory)
        except OSError:
            pass  # the file is whole on disk; only its name waits for the directory
    finally:
        os.close(parent)


def as_owner(uid, gid, work):
    """Runs WORK in a child holding only UID and GID; its exit status."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            work()
            status = 0
        except Refused as error:
            print(f"restore-backup: refused: {error}", file=sys.stderr)
            status = 2
        except OSError as error:
            print(f"restore-backup: failed: {error}", file=sys.stderr)
        except BaseException as error:  # never let the child run on past this point
            print(f"restore-backup: failed: {error!r}", file=sys.stderr)
        finally:
            sys.stderr.flush()
            os._exit(status)
    _, wait_status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(wait_status) if os.WIFEXITED(wait_status) else 1


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    archive_path, entry = argv[1], argv[2]
    target = argv[3] if len(argv) == 4 else "/" + entry
    try:
        with open_archive(archive_path) as archive, zipfile.ZipFile(archive) as zipped:
            try:
                info = zipped.getinfo(entry)
            except KeyError:
                raise Refused(f"archive {shown(archive_path)} has no entry {shown(entry)}") from None
            mode, uid, gid, mtime = recorded(info)
            if uid == 0 or gid == 0:
                raise Refused(f"entry {shown(entry)}: owned by uid {uid}, group {gid}: "
                              "not written back with root's rights")
            # A private staging copy: unnamed, the running user's alone.
            staging = tempfile.TemporaryFile()
            with zipped.open(info) as data:
                shutil.copyfileobj(data, staging)
            staging.flush()
    except Refused as error:
        print(f"restore-backup: refused: {error}", file=sys.stderr)
        return 2
    except (OSError, zipfile.BadZipFile) as error:
        print(f"restore-backup: failed: {error}", file=sys.stderr)
        return 1
    with staging:
        status = as_owner(uid, gid, lambda: write_back(staging.fileno(), target, mode, uid, gid, mtime))
    if status == 0:
        print(f"restored {shown(target)} from {shown(entry)}: owner {uid}:{gid}, mode {mode:04o}, "
              f"mtime {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(mtime))}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
