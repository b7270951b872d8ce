#!/usr/bin/env python3
"""Runs every command of the documentation's example blocks on a fresh history.

An example block is a fenced code block whose info string is `sh example`
in README.md or a page under docs/. Each line of it (blank lines and lines
that start with # left out) is one command, run by bash in order, all
blocks of all pages in one private KAVIO_HOME and one working folder, with
the kavio under test first on PATH. A command that exits with a status
other than 0, or takes longer than 30 s, fails the test and is named with
its page and line. Run it on the test desktop (ctest does, under
scripts/with-test-desktop), as some examples read the display.

Usage: run_examples.py --kavio PATH/TO/kavio [ROOT]   (ROOT: the repository)
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

MARKER = "sh example"


def examples(root):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for page in pages:
        inside = False
        for number, line in enumerate(page.read_text().splitlines(), 1):
            stripped = line.strip()
            if not inside:
                if stripped.startswith("```") and stripped[3:].strip() == MARKER:
                    inside = True
                continue
            if stripped.startswith("```"):
                inside = False
                continue
            if stripped and not stripped.startswith("#"):
                yield page.relative_to(root), number, stripped


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavio", required=True)
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parents[2])
    args = parser.parse_args()
    root = pathlib.Path(args.root).resolve()
    kavio = pathlib.Path(args.kavio).resolve()

    commands = list(examples(root))
    if not commands:
        print(f"no example blocks (```{MARKER}) found under {root}", file=sys.stderr)
        return 1
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: run under scripts/with-test-desktop", file=sys.stderr)
        return 1

    failures = 0
    with tempfile.TemporaryDirectory(prefix="kavio-examples.") as tmp:
        env = dict(os.environ)
        env["KAVIO_HOME"] = os.path.join(tmp, "home")
        env["PATH"] = f"{kavio.parent}{os.pathsep}{env.get('PATH', '')}"
        work = os.path.join(tmp, "work")
        os.makedirs(env["KAVIO_HOME"], mode=0o700)
        os.makedirs(work)
        for page, number, command in commands:
            started = time.monotonic()
            try:
                run = subprocess.run(["bash", "-c", command], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=30)
                status = run.returncode
                output = (run.stdout + run.stderr).strip()
            except subprocess.TimeoutExpired:
                status, output = "timeout", "took longer than 30 s"
            took = time.monotonic() - started
            if status == 0:
                print(f"ok   {page}:{number} ({took:.1f} s) {command}")
            else:
                failures += 1
                print(f"FAIL {page}:{number} (exit {status}) {command}")
                for line in output.splitlines()[-15:]:
                    print(f"     | {line}")
    print(f"{len(commands) - failures} of {len(commands)} example commands work")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
