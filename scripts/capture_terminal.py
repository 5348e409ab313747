#!/usr/bin/env python3
"""Records vi, less, top and a coloured ls in a real pseudo-terminal for the
terminal model's tests, and what a real terminal shows for each recording.

For every program the bytes it printed (up to the moment of the snapshot) go to
tests/core/terminal/fixtures/NAME.bin. The expected screen, NAME.screen, comes
from replaying those bytes in a detached tmux pane of the same size and
reading the pane back, so it is an independent emulator's view, not ours.

Needs python3, vim, less, procps' top, GNU ls and tmux. Run from anywhere:
    python3 scripts/capture_terminal.py
"""

import fcntl
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

COLS, ROWS = 80, 24
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "core", "fixtures", "terminal")


def drain(fd, seconds, sink):
    """Reads what the program prints for the given time."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        sink.extend(data)


def record(argv, steps, cwd):
    """Runs argv on a fresh pty of COLS x ROWS; steps are (keys, wait) pairs.
    Returns the bytes printed until after the last step."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    env = {
        "TERM": "xterm-256color",
        "HOME": cwd,
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "COLUMNS": str(COLS),
        "LINES": str(ROWS),
    }

    def child_setup():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=env,
                            preexec_fn=child_setup, close_fds=True)
    os.close(slave)
    out = bytearray()
    for keys, wait in steps:
        if keys:
            os.write(master, keys)
        drain(master, wait, out)
    return proc, master, out


def finish(proc, master, keys):
    if keys:
        try:
            os.write(master, keys)
        except OSError:
            pass
    sink = bytearray()
    drain(master, 1.0, sink)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    os.close(master)


def tmux_screen(raw_path):
    """What tmux shows after printing the bytes raw to an 80x24 pane."""
    sock = "tvcapture%d" % os.getpid()
    base = ["tmux", "-L", sock, "-f", "/dev/null"]
    cmd = "stty raw -echo; cat '%s'; sleep 60" % raw_path
    subprocess.run(base + ["new-session", "-d", "-x", str(COLS), "-y", str(ROWS), "-s", "cap",
                           cmd], check=True)
    try:
        subprocess.run(base + ["set-option", "-t", "cap", "status", "off"], check=True)
        time.sleep(1.5)
        shown = subprocess.run(base + ["capture-pane", "-p", "-t", "cap"], check=True,
                               capture_output=True).stdout
    finally:
        subprocess.run(base + ["kill-server"])
    lines = shown.decode("utf-8", "replace").split("\n")
    lines = [line.rstrip(" ") for line in lines][:ROWS]
    while len(lines) < ROWS:
        lines.append("")
    return "\n".join(lines) + "\n"


def sample_files(work):
    with open(os.path.join(work, "notes.txt"), "w") as f:
        for i in range(1, 41):
            f.write("line %02d: the quick brown fox jumps over the lazy dog\n" % i)
        f.write("caf\u00e9 \u4e2d\u6587 tabs\there\tand\tthere\n")
    with open(os.path.join(work, "long.txt"), "w") as f:
        for i in range(1, 301):
            f.write("%4d  %s\n" % (i, "lorem ipsum dolor sit amet " * (1 + i % 3)))
    d = os.path.join(work, "listing")
    os.makedirs(d)
    for name in ["alpha", "beta", "gamma", "delta"]:
        os.makedirs(os.path.join(d, name + "_dir"))
    for i in range(30):
        open(os.path.join(d, "file%02d.txt" % i), "w").close()
    for name in ["run.sh", "build.sh"]:
        p = os.path.join(d, name)
        open(p, "w").close()
        os.chmod(p, 0o755)
    for name in ["backup.tar.gz", "photo.jpg", "song.mp3"]:
        open(os.path.join(d, name), "w").close()
    os.symlink("alpha_dir", os.path.join(d, "link_ok"))
    os.symlink("missing", os.path.join(d, "link_broken"))


SESSIONS = {
    # open, delete a line, insert one above, move to the end
    "vi": (["vim", "-u", "NONE", "-N", "-i", "NONE", "-c", "syntax off", "notes.txt"],
           [(b"", 1.5), (b"3Gdd", 0.5), (b"Oinserted line\x1b", 0.5), (b"G", 0.5)], b":q!\r"),
    # a page down and half a page back
    "less": (["less", "long.txt"], [(b"", 1.0), (b" ", 0.5), (b"\x15", 0.5)], b"q"),
    "top": (["top", "-d", "1"], [(b"", 2.5)], b"q"),
    "ls": (["sh", "-c", "ls --color=always -C listing; ls --color=always -l listing"],
           [(b"", 1.5)], b""),
}


def main():
    for tool in ["vim", "less", "top", "tmux"]:
        if shutil.which(tool) is None:
            sys.exit("capture_terminal: %s is missing" % tool)
    os.makedirs(OUT, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tvcapture")
    try:
        sample_files(work)
        for name, (argv, steps, quit_keys) in SESSIONS.items():
            proc, master, out = record(argv, steps, work)
            finish(proc, master, quit_keys)
            raw = os.path.join(OUT, name + ".bin")
            with open(raw, "wb") as f:
                f.write(bytes(out))
            with open(os.path.join(OUT, name + ".screen"), "w") as f:
                f.write(tmux_screen(raw))
            print("%s: %d bytes" % (name, len(out)))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
