"""The real parts the quorvane_queue tests (and bench/bench_queue.py) run: a
Redis server or a RabbitMQ node on free loopback ports and Celery worker
processes, each stopped by its owner (the fixtures) whatever the test did.
Every wait is a poll with a generous bound."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

import kombu
import kombu.pools
import redis

import quorvane_queue

PROJECT_PATH = str(Path(quorvane_queue.__file__).resolve().parent.parent)
TESTS_PATH = str(Path(__file__).resolve().parent)


def wait_for(condition: Callable[[], object], what: str, timeout: float = 120, pause: float = 0.05):
    """Polls `condition` until it returns something true; fails after
    `timeout` seconds with `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what} after {timeout} s")
        time.sleep(pause)


def free_port() -> int:
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop_group(process: subprocess.Popen, first_signal: int = signal.SIGTERM,
               grace: float = 60) -> None:
    """Sends `first_signal` to the process, gives it `grace` seconds, then
    kills its whole process group. The leader is reaped last, so the group's
    id cannot have been reused when it is signalled."""
    if process.poll() is not None:
        return
    try:
        os.kill(process.pid, first_signal)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            break
        time.sleep(0.05)
    try:
        os.killpg(process.pid, signal.SIGKILL)   # the leader, if still there, and its children
    except ProcessLookupError:
        pass
    process.wait()


class RedisServer:
    """redis-server on 127.0.0.1 only, without persistence, its working
    directory (and anything it might write) in `directory`."""

    def __init__(self, directory: Path):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.process: subprocess.Popen | None = None
        self.port = 0
        for _ in range(5):   # another program may take the free port first
            self.port = free_port()
            log = open(directory / f"redis-{self.port}.log", "wb")
            self.process = subprocess.Popen(
                ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port),
                 "--save", "", "--appendonly", "no", "--dir", str(directory),
                 "--protected-mode", "yes", "--daemonize", "no"],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            log.close()
            if self._wait_ready():
                return
            self.stop()
        raise AssertionError(f"redis-server did not start; see {directory}")

    def _wait_ready(self) -> bool:
        client = redis.Redis(host="127.0.0.1", port=self.port)
        try:
            deadline = time.monotonic() + 60
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    return bool(client.ping())
                except redis.ConnectionError:
                    time.sleep(0.05)
            return False
        finally:
            client.close()

    def url(self, database: int = 0) -> str:
        return f"redis://127.0.0.1:{self.port}/{database}"

    def client(self) -> redis.Redis:
        return redis.Redis(host="127.0.0.1", port=self.port)

    def stop(self) -> None:
        if self.process is not None:
            stop_group(self.process, signal.SIGTERM, 30)


RABBITMQ_SCRIPTS = Path("/usr/lib/rabbitmq/bin")


class RabbitMQServer:
    """A RabbitMQ node of its own on 127.0.0.1: its own node name, AMQP,
    distribution and epmd ports, Erlang cookie, data, logs and config in
    `directory`. A packaged rabbitmq-server service, running or not, and the
    epmd it left are neither used nor disturbed. stop() and start() restart
    the node on the same data, so durable queues and persistent messages
    come back."""

    def __init__(self, directory: Path, consumer_timeout_seconds: int):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.process: subprocess.Popen | None = None
        self.epmd: subprocess.Popen | None = None
        self.port, self.dist_port, self.epmd_port = free_port(), free_port(), free_port()
        (directory / "rabbitmq.conf").write_text(
            f"listeners.tcp.default = 127.0.0.1:{self.port}\n"
            # Late acknowledgement of long encodes: the broker must not
            # close a channel whose delivery is still being worked on.
            f"consumer_timeout = {consumer_timeout_seconds * 1000}\n"
            "log.console = false\n"
            "log.file.level = info\n")
        (directory / "enabled_plugins").write_text("[].\n")
        (directory / "rabbitmq-env.conf").write_text("")
        self.env = dict(
            os.environ,
            HOME=str(directory),   # the Erlang cookie goes there
            RABBITMQ_NODENAME=f"quorvane-test-{self.port}@localhost",
            RABBITMQ_NODE_PORT=str(self.port),
            RABBITMQ_DIST_PORT=str(self.dist_port),
            RABBITMQ_CONF_ENV_FILE=str(directory / "rabbitmq-env.conf"),
            RABBITMQ_CONFIG_FILE=str(directory / "rabbitmq.conf"),
            RABBITMQ_ADVANCED_CONFIG_FILE=str(directory / "advanced.config"),
            RABBITMQ_ENABLED_PLUGINS_FILE=str(directory / "enabled_plugins"),
            RABBITMQ_MNESIA_BASE=str(directory / "mnesia"),
            RABBITMQ_LOG_BASE=str(directory / "log"),
            RABBITMQ_PID_FILE=str(directory / "rabbitmq.pid"),
            RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}",
            ERL_EPMD_PORT=str(self.epmd_port),
            ERL_EPMD_ADDRESS="127.0.0.1",
        )
        self.start()

    def start(self) -> None:
        if self.epmd is None or self.epmd.poll() is not None:
            # Our own epmd in the foreground, so that it can be stopped with
            # the node (one the node started itself would outlive the tests).
            self.epmd = subprocess.Popen(
                ["epmd", "-port", str(self.epmd_port), "-address", "127.0.0.1"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        log = open(self.directory / "server.log", "ab")
        self.process = subprocess.Popen(
            [str(RABBITMQ_SCRIPTS / "rabbitmq-server")], cwd=self.directory, env=self.env,
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        wait_for(self._answers, f"RabbitMQ on port {self.port} (see {self.directory})", 300, 0.25)

    def _answers(self) -> bool:
        if self.process.poll() is not None:
            log = (self.directory / "server.log").read_text(errors="replace")
            raise AssertionError(f"rabbitmq-server exited: {log[-3000:]}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                probe.sendall(b"AMQP\x00\x00\x09\x01")
                return len(probe.recv(8)) > 0   # connection.start: the node is open
        except OSError:
            return False

    def url(self) -> str:
        return f"amqp://guest:guest@127.0.0.1:{self.port}//"

    def queue_state(self, queue: str) -> tuple[int, int]:
        """(messages ready, consumers) of `queue`, as the broker counts them."""
        with kombu.Connection(self.url()) as connection:
            _, ready, consumers = connection.default_channel.queue_declare(queue, passive=True)
            return ready, consumers

    def stop(self) -> None:
        """Stops the node (SIGTERM: a clean shutdown that keeps durable data)."""
        if self.process is not None:
            stop_group(self.process, signal.SIGTERM, 120)

    def close(self) -> None:
        self.stop()
        if self.epmd is not None:
            stop_group(self.epmd, signal.SIGTERM, 10)


def close_result_consumer(app) -> None:
    """Closes the connection on which an rpc:// result store receives the
    results (Celery opens it at the first wait and keeps it for the life of
    the application; app.close() leaves it open)."""
    backend = app._local.__dict__.get("backend")
    consumer = getattr(backend, "result_consumer", None)
    if consumer is None or getattr(consumer, "_connection", None) is None:
        return
    connection = consumer._connection
    # A broker restarted under it left the connection dead: nothing to cancel.
    with contextlib.suppress(OSError, *connection.connection_errors, *connection.channel_errors):
        try:
            if consumer._consumer is not None:
                consumer._consumer.cancel()
        finally:
            connection.close()
    consumer._consumer = consumer._connection = None


def use_broker(app, broker_url: str, result_backend: str) -> None:
    """Points the tests' client at another broker and result store. Celery
    builds its result backend, its producer pool (held by app.amqp) and its
    remote control once per application and keeps them, connected to the
    old broker: they are dropped with the connection pool."""
    close_result_consumer(app)
    app.close()
    # Producers are pooled by kombu per broker address, outside the
    # application: a node restarted on the same address would get dead ones.
    kombu.pools.reset()
    app.conf.update(broker_url=broker_url, result_backend=result_backend)
    app._backend_cache = None
    app._local.__dict__.pop("backend", None)
    for cached in ("amqp", "control"):
        app.__dict__.pop(cached, None)


class Worker:
    """`celery -A quorvane_queue worker` with the prefork pool and one
    child, consuming `queue`, logging to its own file. With `hold`, a
    folder, the tasks the test asks for (hold_at) stop after their encode and
    before they publish (see queue_hooks.py) until the test releases them."""

    def __init__(self, name: str, queue: str, broker_url: str, directory: Path,
                 result_backend: str | None = None, hold: Path | None = None,
                 environment: dict[str, str] | None = None):
        self.hostname = f"{name}@queue-test"
        self.queue = queue
        self.directory = directory / name
        self.directory.mkdir(parents=True)
        self.log = self.directory / "worker.log"
        env = dict(os.environ)
        env.update(QUORVANE_BROKER_URL=broker_url,
                   QUORVANE_RESULT_BACKEND=result_backend or broker_url)
        # The workers run the same quorvane_queue as the tests, and the
        # hooks beside this file.
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [PROJECT_PATH, TESTS_PATH,
                                                          env.get("PYTHONPATH")]))
        if hold is not None:
            env["QUORVANE_TEST_HOLD"] = str(hold)
        env.update(environment or {})
        output = open(self.directory / "stdout.log", "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "queue_hooks", "worker",
             "--pool", "prefork", "--concurrency", "1", "--queues", queue,
             "--hostname", self.hostname, "--loglevel", "INFO", "--logfile", str(self.log),
             "--without-mingle", "--without-gossip", "--without-heartbeat"],
            cwd=self.directory, env=env, stdout=output, stderr=subprocess.STDOUT,
            start_new_session=True)
        output.close()

    def wait_ready(self, app) -> None:
        def answers():
            if self.process.poll() is not None:
                raise AssertionError(f"worker {self.hostname} exited: {self.log_text()[-3000:]}")
            return app.control.ping(destination=[self.hostname], timeout=0.5)
        wait_for(answers, f"worker {self.hostname} to answer")

    def log_text(self) -> str:
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return text + (self.directory / "stdout.log").read_text(errors="replace")

    def freeze(self) -> None:
        """Stops the main process and its children where they are, as a
        machine that vanished: no more heartbeats, sockets left open."""
        os.killpg(self.process.pid, signal.SIGSTOP)

    def kill(self) -> None:
        """Kills the main process and its children together."""
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def stop(self) -> None:
        # Warm shutdown first: the worker finishes what it runs and returns
        # unacknowledged messages to the broker.
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGCONT)
        stop_group(self.process, signal.SIGTERM, 60)


def hold_at(hold: Path, output: Path) -> None:
    """Asks the workers started with `hold` to stop tasks at `output` after
    their encode, before they publish."""
    (hold / f"{output.name}.hold").touch()


def held(hold: Path, output: Path) -> Path | None:
    """The marker of a task held before publishing `output`, once it is."""
    marker = hold / f"{output.name}.held"
    return marker if marker.exists() else None


def release(hold: Path, output: Path) -> None:
    """Lets every task held (or to be held) at `output` go on."""
    (hold / f"{output.name}.go").touch()
