"""Clients that stall inside a message or cancel while they wait for a
backend, through the real dunvo with a pool of one backend, against a
throw-away PostgreSQL: a stalled client holds no backend that others need,
and a cancel gets the answer PostgreSQL gives a cancelled statement.

  client_wait_test.py <directory holding dunvo>
"""
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import throwaway  # noqa: E402

import psycopg2  # noqa: E402

BINDIR = os.path.abspath(sys.argv[1])
LIMIT = 120  # seconds for any one wait on an event; they take far less
failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def config(path, pg_port, port, ctrl_port, handshake_limit, client_wait_limit):
    with open(path, "w") as f:
        f.write(f"""listening_address: "127.0.0.1:{port}"
control_address: "127.0.0.1:{ctrl_port}"
relay_mode: Smart
log_level:
  default: Warn
  "servers_pool::pool": Debug
worker_threads: 2
arena: {{chunk_size: 16 KB, chunks_count: 64}}
handshake_limit: {handshake_limit}
client_wait_limit: {client_wait_limit}
server:
  address: {{Tcp: "127.0.0.1:{pg_port}"}}
  tls_client: {{no_tls: true}}
  connections:
    - {{username: app, database: app, backends: {{initial: 1, min: 1, max: 1}}}}
""")


def connect(port, autocommit=False):
    conn = psycopg2.connect(host="127.0.0.1", port=port, user="app", dbname="app", sslmode="disable",
                            connect_timeout=30)
    conn.autocommit = autocommit
    return conn


def message(kind, body=b""):
    return kind + struct.pack("!i", len(body) + 4) + body


class Raw:
    """A client that speaks the protocol itself, so that it can stop where
    no driver would."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        params = b"user\0app\0database\0app\0\0"
        self.sock.sendall(struct.pack("!ii", len(params) + 8, 196608) + params)
        self.key = None
        for kind, body in self.until_ready():
            if kind == b"K":
                self.key = body
            if kind == b"E":
                raise RuntimeError(f"login refused: {body!r}")

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            try:
                got = self.sock.recv(n - len(out))
            except ConnectionResetError:
                return None
            if not got:
                return None
            out += got
        return out

    def next(self):
        header = self.read_exact(5)
        if header is None:
            return None
        body = self.read_exact(struct.unpack("!i", header[1:])[0] - 4)
        return header[:1], body

    def until_ready(self):
        out = []
        while True:
            got = self.next()
            if got is None:
                raise RuntimeError(f"connection closed after {out!r}")
            out.append(got)
            if got[0] == b"Z":
                return out

    def cancel(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as s:
            s.sendall(struct.pack("!ii", 16, 80877102) + self.key)

    def close(self):
        self.sock.close()


def error_fields(body):
    fields = {}
    for part in body.rstrip(b"\0").split(b"\0"):
        if part:
            fields[part[:1].decode()] = part[1:].decode()
    return fields


def wait_for(what, probe):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if probe():
            return True
        time.sleep(0.05)
    failures.append(f"{what}: not within {LIMIT} s")
    return False


class Log:
    def __init__(self, path):
        self.path = path

    def count(self, text):
        with open(self.path) as f:
            return f.read().count(text)

    def take_queued(self, since):
        """Waits until the pool has queued one more take than `since`."""
        return wait_for("a take queued", lambda: self.count("No free backends at the moment") > since)

    def queued(self):
        return self.count("No free backends at the moment")


def stalled_inside_small_messages(port):
    """Five clients stop inside messages that fit the window: none of them
    holds the one backend, and a sixth client's query is served."""
    stalled = []
    for _ in range(5):
        raw = Raw(port)
        raw.sock.sendall(message(b"Q", b"SELECT '" + b"x" * 90 + b"'\0")[:15])
        stalled.append(raw)
    served = connect(port)
    cur = served.cursor()
    cur.execute("SELECT 1")
    check("a query beside five stalled clients", cur.fetchone(), (1,))
    served.close()
    for raw in stalled:
        raw.close()


def cancelled_waits(port, log):
    """A cancel while the session waits for the backend that another client
    holds inside a transaction."""
    # psycopg2 sends a statement of its own at connect: both connect first.
    waiter = connect(port, autocommit=True)
    holder = connect(port)
    holder.cursor().execute("SELECT 1")  # the transaction keeps the backend

    # psycopg2: the statement is cancelled and the connection goes on.
    outcome = {}

    def run():
        try:
            waiter.cursor().execute("SELECT 2")
            outcome["error"] = None
        except psycopg2.Error as e:
            outcome["error"] = e

    before = log.queued()
    thread = threading.Thread(target=run)
    thread.start()
    if log.take_queued(before):
        waiter.cancel()
    thread.join(LIMIT)
    e = outcome.get("error")
    check("psycopg2 cancel while waiting: error class", type(e).__name__, "QueryCanceled")
    if e is not None:
        check("psycopg2 cancel while waiting: code", e.pgcode, "57014")
        check("psycopg2 cancel while waiting: severity", e.diag.severity, "ERROR")
        check("psycopg2 cancel while waiting: text", e.diag.message_primary, "canceling statement due to user request")
    check("psycopg2 cancel while waiting: connection open", waiter.closed, 0)

    # A raw extended batch: with its Sync already sent it ends like a Query;
    # ended by Flush, its end is unknown, and the error ends the session.
    extended = message(b"P", b"\0SELECT 1\0\0\0") + message(b"B", b"\0\0\0\0\0\0\0\0") + \
        message(b"E", b"\0\0\0\0\0")
    for name, ending, keeps in (("Sync", message(b"S"), True), ("Flush", message(b"H"), False)):
        tag = f"raw extended batch ended by {name}: "
        raw = Raw(port)
        before = log.queued()
        raw.sock.sendall(extended + ending)
        if not log.take_queued(before):
            raw.close()
            continue
        raw.cancel(port)
        got = raw.next()
        check(tag + "answer", got and got[0], b"E")
        if got:
            fields = error_fields(got[1])
            check(tag + "severity", fields.get("S"), "ERROR" if keeps else "FATAL")
            check(tag + "code", fields.get("C"), "57014")
            check(tag + "text", fields.get("M"), "canceling statement due to user request")
        if keeps:
            check(tag + "then", raw.next(), (b"Z", b"I"))
        else:
            check(tag + "then the connection closes", raw.next(), None)
        raw.close()

    holder.commit()
    cur = waiter.cursor()
    cur.execute("SELECT 3")
    check("psycopg2 after its cancelled wait", cur.fetchone(), (3,))
    waiter.close()
    holder.close()


def stalled_inside_a_large_message(port):
    """A client stops inside a message longer than the window: the backend
    it took is closed (it holds half a message) once the limit passes, and
    the next client is served by a new one."""
    raw = Raw(port)
    raw.sock.sendall(message(b"Q", b"SELECT pg_backend_pid()\0"))
    answer = raw.until_ready()
    first_pid = [body for kind, body in answer if kind == b"D"]
    raw.sock.sendall(message(b"Q", b"SELECT '" + b"x" * 1_000_000 + b"'\0")[:40_000])
    served = connect(port)
    cur = served.cursor()
    cur.execute("SELECT pg_backend_pid()")
    pid = cur.fetchone()[0]
    served.close()
    check("the stalled client's session ends", raw.next(), None)
    raw.close()
    if first_pid:
        old = int(first_pid[0][6:].decode())
        check("a backend left with half a message is not served again", pid != old, True)


def stuck(proc):
    failures.append(f"hung: dunvo killed after {HANG_LIMIT} s")
    proc.kill()


HANG_LIMIT = 300


def main():
    workdir = tempfile.mkdtemp(prefix="dunvo-client-wait-")
    with throwaway.PgServer() as pg:
        pg.psql("CREATE ROLE app LOGIN")
        pg.psql("CREATE DATABASE app OWNER app")
        # The stalls inside small messages and the cancels under limits no
        # run reaches; the large message under a short message limit.
        for name, handshake_limit, client_wait_limit, cases in (
                ("waits", "10 min", "1 min", lambda port, log: (stalled_inside_small_messages(port),
                                                                cancelled_waits(port, log))),
                ("large", "2 sec", "2 min", lambda port, log: stalled_inside_a_large_message(port))):
            port, ctrl = throwaway.free_port(), throwaway.free_port()
            cfg = os.path.join(workdir, f"{name}.yaml")
            config(cfg, pg.port, port, ctrl, handshake_limit, client_wait_limit)
            log_path = os.path.join(workdir, f"{name}.log")
            count = len(failures)
            with throwaway.Child([os.path.join(BINDIR, "dunvo"), "-c", cfg], log_path) as child:
                throwaway.wait_for_port(port, 120, child.proc, "dunvo")
                watchdog = threading.Timer(HANG_LIMIT, stuck, args=(child.proc,))
                watchdog.start()
                try:
                    cases(port, Log(log_path))
                except Exception as e:  # noqa: BLE001
                    failures.append(f"[{name}] {type(e).__name__}: {e}")
                finally:
                    watchdog.cancel()
                code = child.stop(60)
            if code != 0:
                failures.append(f"[{name}] dunvo exited with {code}")
            if len(failures) > count:
                with open(log_path) as f:
                    print(f"--- dunvo log ({name}) ---\n{f.read()[-4000:]}")
    throwaway.shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("ok")


main()
