#!/usr/bin/env python3
# SFTP servers that misbehave, chosen by the first argument:
#   names    (default) a folder listing with names no server should send; every
#            file it names holds "evil", and REALPATH is refused;
#   endless  every file is listed as 5 bytes long and never ends when read;
#   deep     every folder holds one folder "d", for ever;
#   wide     a READDIR never ends: each answer brings 1,000 new names;
#   silent   a READDIR is never answered;
#   lexical  OpenSSH's sftp-server behind us, except that REALPATH only tidies
#            the text (no links resolved), as some servers do;
#   cut N    OpenSSH's sftp-server behind us until the Nth request, then gone;
#   shuffle  OpenSSH's sftp-server behind us, its answers sent back in reverse
#            order, eight at a time.
import os
import posixpath
import struct
import subprocess
import sys
import threading

MODE = sys.argv[1] if len(sys.argv) > 1 else "names"
CUT_AFTER = int(sys.argv[2]) if MODE == "cut" else 0
NAMES = [b"../x", b"a/../../y", b"/abs", b"..", b".", b"", b"sub/z", b"good.txt", b"back\\slash"]
inp = sys.stdin.buffer
out = sys.stdout.buffer
out_lock = threading.Lock()


def read_from(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read(n):
    data = read_from(inp, n)
    if data is None:
        sys.exit(0)
    return data


def send_raw(packet):
    with out_lock:
        out.write(packet)
        out.flush()


def send(kind, body):
    send_raw(struct.pack(">IB", len(body) + 1, kind) + body)


def s(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, text=b""):
    send(101, struct.pack(">II", rid, code) + s(text) + s(b""))


def first_string(rest):
    return rest[4:4 + struct.unpack(">I", rest[:4])[0]]


def name_reply(rid, path):
    send(104, struct.pack(">II", rid, 1) + s(path) + s(path) + struct.pack(">I", 0))


def tidy(path):
    path = posixpath.normpath(b"/" + path if not path.startswith(b"/") else path)
    return b"/" if path.startswith(b"//") and path.strip(b"/") == b"" else path


FILE_ATTRS = struct.pack(">IQI", 1 | 4, 4, 0o100644)
SMALL_ATTRS = struct.pack(">IQI", 1 | 4, 5, 0o100644)
DIR_ATTRS = struct.pack(">IQI", 1 | 4, 0, 0o40755)


def proxy():
    """OpenSSH's sftp-server behind us, changed as MODE says."""
    child = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    held = []
    held_lock = threading.Lock()

    def send_held():
        with held_lock:
            for packet in reversed(held):
                send_raw(packet)
            held.clear()

    def answers():
        while True:
            head = read_from(child.stdout, 4)
            if head is None:
                os._exit(0)
            body = read_from(child.stdout, struct.unpack(">I", head)[0])
            if body is None:
                os._exit(0)
            if MODE != "shuffle" or body[0] == 2:  # VERSION goes straight out
                send_raw(head + body)
                continue
            with held_lock:
                held.append(head + body)
                full = len(held) >= 8
            if full:
                send_held()

    def tail():  # what is held when no eighth answer comes
        while True:
            threading.Event().wait(0.02)
            send_held()

    threading.Thread(target=answers, daemon=True).start()
    if MODE == "shuffle":
        threading.Thread(target=tail, daemon=True).start()
    requests = 0
    while True:
        head = read(4)
        body = read(struct.unpack(">I", head)[0])
        if body[0] != 1:
            requests += 1
        if MODE == "cut" and requests > CUT_AFTER:
            os._exit(0)
        if MODE == "lexical" and body[0] == 16:  # REALPATH
            rid = struct.unpack(">I", body[1:5])[0]
            name_reply(rid, tidy(first_string(body[5:])))
            continue
        child.stdin.write(head + body)
        child.stdin.flush()


if MODE in ("lexical", "cut", "shuffle"):
    proxy()

listed = set()
handles = {}
next_handle = 0
wide_counter = 0
while True:
    length, kind = struct.unpack(">IB", read(5))
    body = read(length - 1)
    if kind == 1:  # INIT
        send(2, struct.pack(">I", 3))
        continue
    rid = struct.unpack(">I", body[:4])[0]
    rest = body[4:]
    if kind == 11:  # OPENDIR
        next_handle += 1
        handle = b"D%d" % next_handle
        handles[handle] = False
        send(102, struct.pack(">I", rid) + s(handle))
    elif kind == 12:  # READDIR
        handle = first_string(rest)
        if MODE == "silent":
            continue
        if MODE == "wide":
            entries = b""
            for _ in range(1000):
                wide_counter += 1
                n = b"f%d" % wide_counter
                entries += s(n) + s(n) + FILE_ATTRS
            send(104, struct.pack(">II", rid, 1000) + entries)
        elif handles.get(handle):
            status(rid, 1, b"EOF")
        elif MODE == "deep":
            handles[handle] = True
            send(104, struct.pack(">II", rid, 1) + s(b"d") + s(b"d") + DIR_ATTRS)
        else:
            handles[handle] = True
            entries = b"".join(s(n) + s(n) + FILE_ATTRS for n in NAMES)
            send(104, struct.pack(">II", rid, len(NAMES)) + entries)
    elif kind in (17, 7):  # STAT, LSTAT
        path = first_string(rest)
        if MODE == "deep" or path in (b"/d", b"/d/"):
            attrs = DIR_ATTRS
        else:
            attrs = SMALL_ATTRS if MODE == "endless" else FILE_ATTRS
        send(105, struct.pack(">I", rid) + attrs)
    elif kind == 16 and MODE != "names":  # REALPATH, tidied only
        name_reply(rid, tidy(first_string(rest)))
    elif kind == 3:  # OPEN
        send(102, struct.pack(">I", rid) + s(b"F"))
    elif kind == 8:  # FSTAT
        send(105, struct.pack(">I", rid) + (SMALL_ATTRS if MODE == "endless" else FILE_ATTRS))
    elif kind == 5:  # READ
        offset = struct.unpack(">Q", rest[5:13])[0]
        want = struct.unpack(">I", rest[13:17])[0]
        if MODE == "endless":
            send(103, struct.pack(">I", rid) + s(b"e" * want))
        elif offset == 0:
            send(103, struct.pack(">I", rid) + s(b"evil"))
        else:
            status(rid, 1, b"EOF")
    elif kind == 4:  # CLOSE
        status(rid, 0)
    else:
        status(rid, 8, b"unsupported")
