"""psycopg2 (libpq underneath) through the real dunvo, in Smart and Session
modes, against a throw-away PostgreSQL: what a Python application does
every day must come back exactly as PostgreSQL gave it.

  psycopg2_test.py <directory holding dunvo>
"""
import io
import select
import subprocess
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import throwaway  # noqa: E402

import psycopg2  # noqa: E402
import psycopg2.extensions  # noqa: E402

BINDIR = os.path.abspath(sys.argv[1])
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def config(path, pg_port, port, ctrl_port, mode):
    with open(path, "w") as f:
        f.write(f"""listening_address: "127.0.0.1:{port}"
control_address: "127.0.0.1:{ctrl_port}"
relay_mode: {mode}
log_level: warn
worker_threads: 2
arena: {{chunk_size: 16 KB, chunks_count: 64}}
server:
  address: {{Tcp: "127.0.0.1:{pg_port}"}}
  tls_client: {{no_tls: true}}
  connections:
    - {{username: app, database: app, backends: {{initial: 2, min: 2, max: 4}}}}
""")


def connect(port):
    return psycopg2.connect(host="127.0.0.1", port=port, user="app", dbname="app", sslmode="disable",
                            connect_timeout=30, application_name="psycopg2-e2e")


def cases(port, mode):
    tag = f"[{mode}] "
    conn = connect(port)
    cur = conn.cursor()

    # Parameters of several types go out and come back unchanged (libpq's
    # simple protocol with client-side quoting).
    cur.execute("SELECT %s, %s, %s, %s, %s", (42, "it's \"quoted\" \\ text", None, 3.5, b"\x00\x01\xff"))
    row = cur.fetchone()
    check(tag + "parameters", (row[0], row[1], row[2], row[3], bytes(row[4])),
          (42, "it's \"quoted\" \\ text", None, 3.5, b"\x00\x01\xff"))

    # A transaction commits; a rolled-back one leaves nothing.
    cur.execute("CREATE TABLE IF NOT EXISTS items (id int PRIMARY KEY, name text)")
    conn.commit()
    cur.execute("TRUNCATE items")
    cur.executemany("INSERT INTO items VALUES (%s, %s)", [(i, f"n{i}") for i in range(200)])
    conn.commit()
    cur.execute("INSERT INTO items VALUES (1000, 'gone')")
    conn.rollback()
    cur.execute("SELECT count(*), max(id) FROM items")
    check(tag + "commit and rollback", cur.fetchone(), (200, 199))
    conn.commit()

    # An error aborts the transaction; after the rollback the connection
    # serves again, with the error's code and text intact.
    try:
        cur.execute("SELECT 1/0")
        failures.append(tag + "division by zero raised nothing")
    except psycopg2.Error as e:
        check(tag + "error code", e.pgcode, "22012")
        check(tag + "error text", e.diag.message_primary, "division by zero")
    conn.rollback()
    cur.execute("SELECT 'after'")
    check(tag + "usable after an error", cur.fetchone(), ("after",))
    conn.commit()

    # A named (server-side) cursor fetches in pieces inside its transaction.
    named = conn.cursor(name="walk")
    named.itersize = 17
    named.execute("SELECT id FROM items ORDER BY id")
    ids = [r[0] for r in named]
    named.close()
    conn.commit()
    check(tag + "server-side cursor", ids, list(range(200)))

    # COPY both ways.
    out = io.StringIO()
    cur.copy_expert("COPY (SELECT id, name FROM items ORDER BY id LIMIT 3) TO STDOUT", out)
    check(tag + "copy out", out.getvalue(), "0\tn0\n1\tn1\n2\tn2\n")
    cur.execute("CREATE TABLE IF NOT EXISTS copied (id int, name text)")
    cur.execute("TRUNCATE copied")
    cur.copy_expert("COPY copied FROM STDIN", io.StringIO("".join(f"{i}\tc{i}\n" for i in range(1000))))
    cur.execute("SELECT count(*), sum(id) FROM copied")
    check(tag + "copy in", cur.fetchone(), (1000, 499500))
    conn.commit()

    # A result larger than the relay's buffer chunk (16 KB) arrives whole.
    cur.execute("SELECT repeat('x', 100000), generate_series(1, 50)")
    rows = cur.fetchall()
    check(tag + "large rows", (len(rows), {len(r[0]) for r in rows}), (50, {100000}))
    conn.commit()

    # Notices reach the client.
    conn.autocommit = True
    cur.execute("DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$")
    check(tag + "notice", any("hello from the server" in n for n in conn.notices), True)

    # Session settings stay with the session in Session mode, and so do the
    # notifications of its LISTEN: they reach the idle client unasked.
    if mode == "Session":
        cur.execute("LISTEN news")
        other = connect(port)
        other.autocommit = True
        other.cursor().execute("NOTIFY news, 'fresh'")
        other.close()
        deadline = 60
        while not conn.notifies and deadline > 0:
            if select.select([conn], [], [], 1) != ([], [], []):
                conn.poll()
            deadline -= 1
        check(tag + "notification to an idle client", [(n.channel, n.payload) for n in conn.notifies],
              [("news", "fresh")])
        cur.execute("SET application_name = 'changed'")
        cur.execute("SHOW application_name")
        check(tag + "session setting", cur.fetchone(), ("changed",))
    conn.close()

    # Many connections at once, each with its own transactions: every one of
    # them sees only its own rows.
    errors = []

    def worker(n):
        try:
            c = connect(port)
            k = c.cursor()
            for j in range(20):
                k.execute("SELECT %s::int + %s::int", (n, j))
                if k.fetchone()[0] != n + j:
                    errors.append(f"worker {n}: wrong sum")
                c.commit()
            c.close()
        except Exception as e:  # noqa: BLE001
            errors.append(f"worker {n}: {e}")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    check(tag + "concurrent workers", errors, [])


def administrator_stop(port, pg, mode, log):
    """A backend ended by pg_terminate_backend while a client holds it: the
    client sees what PostgreSQL itself would show it, the pooler reads the
    57P01 as the server stopping, and a new client is served."""
    tag = f"[{mode}] "
    conn = connect(port)
    cur = conn.cursor()
    cur.execute("SELECT pg_backend_pid()")  # inside a transaction: the backend stays with us
    pid = cur.fetchone()[0]
    pg.psql(f"SELECT pg_terminate_backend({pid}, 60000)")
    try:
        cur.execute("SELECT 1")
        cur.fetchone()
        failures.append(tag + "a query on a terminated backend succeeded")
    except psycopg2.OperationalError:
        pass  # what libpq says directly too: the server closed the connection
    except psycopg2.Error as e:
        failures.append(tag + f"terminated backend: unexpected error {e!r}")
    conn.close()
    again = connect(port)
    k = again.cursor()
    k.execute("SELECT 2")
    check(tag + "served after a backend was terminated", k.fetchone(), (2,))
    again.close()
    with open(log) as f:
        text = f.read()
    check(tag + "stopping server reported", "is stopping" in text, True)


HANG_LIMIT = 240  # seconds for one mode's cases; they take a few seconds


def stuck(mode, proc):
    sockets = subprocess.run(["ss", "-tnp"], capture_output=True, text=True).stdout
    print(f"[{mode}] still running after {HANG_LIMIT} s; TCP sockets (Recv-Q, Send-Q):\n{sockets}", flush=True)
    failures.append(f"[{mode}] hung: dunvo killed after {HANG_LIMIT} s")
    proc.kill()


def main():
    workdir = tempfile.mkdtemp(prefix="dunvo-psycopg2-")
    with throwaway.PgServer() as pg:
        pg.psql("CREATE ROLE app LOGIN")
        pg.psql("CREATE DATABASE app OWNER app")
        for mode in ("Smart", "Session"):
            port, ctrl = throwaway.free_port(), throwaway.free_port()
            cfg = os.path.join(workdir, f"{mode}.yaml")
            config(cfg, pg.port, port, ctrl, mode)
            log = os.path.join(workdir, f"{mode}.log")
            with throwaway.Child([os.path.join(BINDIR, "dunvo"), "-c", cfg], log) as child:
                throwaway.wait_for_port(port, 120, child.proc, "dunvo")
                # psycopg2 has no client-side limit on a query: a session
                # stuck in the pooler would wait for ever. Past the limit the
                # sockets' queues are shown and dunvo is killed, which fails
                # the stuck call.
                watchdog = threading.Timer(HANG_LIMIT, stuck, args=(mode, child.proc))
                watchdog.start()
                try:
                    cases(port, mode)
                    administrator_stop(port, pg, mode, log)
                except Exception as e:  # noqa: BLE001
                    failures.append(f"[{mode}] {type(e).__name__}: {e}")
                finally:
                    watchdog.cancel()
                code = child.stop(60)
            if code != 0:
                failures.append(f"[{mode}] dunvo exited with {code}")
            if failures:
                with open(log) as f:
                    print(f"--- dunvo log ({mode}) ---\n{f.read()[-4000:]}")
    throwaway.shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("ok")


main()
