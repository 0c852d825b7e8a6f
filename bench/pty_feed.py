#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and answers every passphrase prompt.

    bench/pty_feed.py PASSPHRASE COMMAND [ARGS...]

For tools that read a passphrase only from the terminal. Exits with the
command's status.
"""
import os
import pty
import sys


def main() -> int:
    passphrase = sys.argv[1].encode() + b"\n"
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[2], sys.argv[2:])
    seen = b""
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        seen += data
        # Answer each prompt once; the tail after the last answer is what is
        # still waiting for one.
        if seen.rstrip().endswith(b":") and b"passphrase" in seen.lower():
            os.write(fd, passphrase)
            seen = b""
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
