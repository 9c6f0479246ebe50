"""Throw-away PostgreSQL 15 servers and helpers shared by scripts/run and
scripts/bench-pgbench.

A cluster lives in a fresh temporary directory owned by the `postgres` user
(when we run as root), listens on a free loopback port and a private Unix
socket directory, and is removed when the context ends, however it ends.
"""
import contextlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit, proc=None, what="server"):
    """Waits until something accepts on 127.0.0.1:port, at most `limit` s."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with code {proc.returncode} before listening")
        with contextlib.suppress(OSError):
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port} within {limit} s")


def _as_postgres():
    """preexec_fn dropping to the postgres user when we are root."""
    if os.getuid() != 0:
        return None
    pw = pwd.getpwnam("postgres")

    def drop():
        os.setgid(pw.pw_gid)
        os.initgroups("postgres", pw.pw_gid)
        os.setuid(pw.pw_uid)
    return drop


def _chown_to_postgres(path):
    if os.getuid() == 0:
        pw = pwd.getpwnam("postgres")
        os.chown(path, pw.pw_uid, pw.pw_gid)


def run_checked(args, what, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{what} failed (exit {r.returncode}):\n{r.stdout}")
    return r.stdout


def make_certificate(directory, user=None):
    """A self-signed certificate for localhost / 127.0.0.1; returns (crt, key)."""
    crt = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    run_checked(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                 "-keyout", key, "-out", crt], "openssl")
    os.chmod(key, 0o600)
    if user == "postgres":
        _chown_to_postgres(crt)
        _chown_to_postgres(key)
    return crt, key


class PgServer:
    """A running throw-away cluster; use as a context manager."""

    def __init__(self, settings=(), hba=None, ssl=False):
        self.settings = list(settings)
        self.hba = hba
        self.ssl = ssl
        self.port = None
        self.dir = None

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    @property
    def socket_dir(self):
        return os.path.join(self.dir, "sock")

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="dunvo-pg-")
        os.chmod(self.dir, 0o755)
        _chown_to_postgres(self.dir)
        os.mkdir(self.socket_dir)
        _chown_to_postgres(self.socket_dir)
        try:
            run_checked([f"{PG_BIN}/initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                         "--no-sync", "-E", "UTF8", "--locale=C"], "initdb",
                        preexec_fn=_as_postgres(), cwd="/")
            conf = [f"listen_addresses = '127.0.0.1'", f"unix_socket_directories = '{self.socket_dir}'",
                    "fsync = off", "synchronous_commit = off", "full_page_writes = off"]
            if self.ssl:
                crt, key = make_certificate(self.data, user="postgres")
                conf += [f"ssl = on", f"ssl_cert_file = '{crt}'", f"ssl_key_file = '{key}'"]
            conf += self.settings
            with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                f.write("\n".join(conf) + "\n")
            if self.hba is not None:
                with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
                    f.write(self.hba)
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        for attempt in range(5):
            self.port = free_port()
            r = subprocess.run([f"{PG_BIN}/pg_ctl", "-D", self.data, "-w", "-t", "60", "-o",
                                f"-p {self.port}", "-l", os.path.join(self.dir, "server.log"),
                                "start"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, preexec_fn=_as_postgres(), cwd="/")
            if r.returncode == 0:
                return
            # A port taken between our probe and the server's bind: try another.
        raise RuntimeError("PostgreSQL did not start:\n" + self.log_tail())

    def log_tail(self, lines=30):
        with contextlib.suppress(OSError):
            with open(os.path.join(self.dir, "server.log")) as f:
                return "".join(f.readlines()[-lines:])
        return ""

    def psql(self, sql, db="postgres"):
        return run_checked([f"{PG_BIN}/psql", "-X", "-q", "-At", "-h", self.socket_dir, "-p",
                            str(self.port), "-U", "postgres", "-d", db, "-c", sql], "psql")

    def postmaster_pid(self):
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            return int(f.readline())

    def __exit__(self, *exc):
        if self.dir and os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run([f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=_as_postgres(), cwd="/")
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


class Child:
    """A child process stopped with SIGINT (then SIGKILL) when the context ends."""

    def __init__(self, args, log_path, user=None, env=None):
        self.args = args
        self.log_path = log_path
        self.user = user
        self.env = env
        self.proc = None

    def __enter__(self):
        self.log = open(self.log_path, "w")
        pre = _as_postgres() if self.user == "postgres" else None
        self.proc = subprocess.Popen(self.args, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=pre, env=self.env, cwd="/")
        return self

    def stop(self, limit=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def __exit__(self, *exc):
        self.stop()
        self.log.close()
        return False


def build_release(root, targets=("dunvo_bin", "dunvo_ctrl")):
    """Builds the optimised programs; returns the directory holding them."""
    tree = os.path.join(root, "build", "release")
    env = dict(os.environ)
    env.setdefault("CCACHE_DIR", os.path.join(root, "build", "ccache"))
    run_checked(["cmake", "-S", root, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DDUNVO_TESTS=OFF"], "cmake (configure)", env=env)
    run_checked(["cmake", "--build", tree, "--parallel", str(os.cpu_count() or 2), "--target",
                 *targets], "cmake (build)", env=env)
    return os.path.join(tree, "bin")
