"""scripts/run starts PostgreSQL and dunvo, serves psql through the pooler,
and stops cleanly on SIGINT with nothing left running."""
import os
import re
import signal
import subprocess
import sys
import time

run, bindir = sys.argv[1], sys.argv[2]
LIMIT = 240


def fail(msg, out=""):
    print(f"FAIL: {msg}\n--- output ---\n{out}")
    sys.exit(1)


proc = subprocess.Popen([run, "--bin", bindir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        text=True, start_new_session=True)
out = []
port = None
deadline = time.monotonic() + LIMIT
try:
    # The banner names the pooler's port in the first psql line.
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            fail("scripts/run ended before printing its psql line", "".join(out))
        out.append(line)
        m = re.search(r'psql "host=127\.0\.0\.1 port=(\d+) user=app_trust dbname=app"', line)
        if m:
            port = m.group(1)
            break
    if port is None:
        fail("no psql line within the limit", "".join(out))
    r = subprocess.run(["psql", "-X", "-At", f"host=127.0.0.1 port={port} user=app_trust dbname=app "
                        "sslmode=disable connect_timeout=30", "-c", "select 1"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    if r.returncode != 0 or r.stdout.strip() != "1":
        fail(f"psql through the pooler: exit {r.returncode}: {r.stdout}", "".join(out))
    cfg_dir = re.search(r"configuration: (\S+)/dunvo\.yaml", "".join(out))
    pg_dir = re.search(r"throw-away, in (\S+)\)", "".join(out))
    os.killpg(proc.pid, signal.SIGINT)
    rest, _ = proc.communicate(timeout=120)
    out.append(rest)
    if proc.returncode != 0:
        fail(f"scripts/run exited with {proc.returncode} after SIGINT", "".join(out))
    if not pg_dir or not cfg_dir:
        fail("the banner names no directories", "".join(out))
    for d in (pg_dir.group(1), cfg_dir.group(1)):
        if os.path.exists(d):
            fail(f"{d} is still there", "".join(out))
    left = subprocess.run(["pgrep", "-f", pg_dir.group(1)], stdout=subprocess.PIPE, text=True)
    if left.stdout.strip():
        fail(f"processes left running: {left.stdout}", "".join(out))
    if "PostgreSQL removed" not in "".join(out):
        fail("no clean end line", "".join(out))
finally:
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
print("ok")
