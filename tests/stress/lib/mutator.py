"""Keeps changing one file until its standard input closes: renames another
file over it, rewrites it in place, swaps a symbolic link in, deletes and
recreates it, each time with either the accepted bytes or an impostor's.
Prints how many changes it made."""

import os
import random
import select
import sys


def write(path, data):
    # Created executable from the start: a file that briefly lacked the
    # execute bit would make an accepted start fail for a reason of our own.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o755)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def main():
    target, accepted_path, impostor_paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    sources = [open(accepted_path, "rb").read()] + [open(p, "rb").read() for p in impostor_paths]
    scratch = target + ".next"
    changes = 0
    while not select.select([sys.stdin], [], [], 0)[0]:
        data = random.choice(sources)
        how = random.randrange(4)
        try:
            if how == 0:    # replace by rename
                write(scratch, data)
                os.replace(scratch, target)
            elif how == 1:  # rewrite in place (fails while the file runs: ETXTBSY)
                write(target, data)
            elif how == 2:  # a symbolic link to a fresh copy
                link_target = f"{target}.link{random.randrange(2)}"
                write(link_target, data)
                if os.path.lexists(scratch):
                    os.unlink(scratch)
                os.symlink(link_target, scratch)
                os.replace(scratch, target)
            else:           # delete, then create anew
                os.unlink(target)
                write(target, data)
            changes += 1
        except OSError:
            pass
    print(changes)


if __name__ == "__main__":
    main()
