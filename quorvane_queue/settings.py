"""Every setting the queue reads from the environment, read here once.
Workers and clients must be given the same values.

- ``QUORVANE_BROKER_URL``: the broker, default ``redis://127.0.0.1:6379/0``;
  ``amqp://USER:PASSWORD@HOST:5672//`` for RabbitMQ.
- ``QUORVANE_RESULT_BACKEND``: where results go; default the broker for
  Redis, ``rpc://`` (results sent back to the submitting client) for RabbitMQ.
- ``QUORVANE_VISIBILITY_TIMEOUT``: seconds a delivered task may stay
  unacknowledged, default 43200 (12 h). Redis hands such a task to another
  worker; RabbitMQ's ``consumer_timeout`` (in milliseconds, rabbitmq.conf)
  must be at least as long. Every hard time limit stays 10 minutes under it.
- ``QUORVANE_BROKER_HEARTBEAT``: seconds of AMQP heartbeat, default 30: a
  RabbitMQ worker machine that stops answering loses its connection, and its
  unacknowledged ladders go back to the queue, within about twice that.
- ``QUORVANE_SECONDS_PER_INPUT_SECOND``: the soft time limit's allowance per
  second of input, default 4.
- ``QUORVANE_UPLOAD_FOLDERS`` and ``QUORVANE_LADDER_FOLDERS``: folders,
  separated by ``:``, that uploads and ladders must lie in (symbolic links
  resolved first; a key-info file in either), refused at submit and again
  on the worker; unset, anywhere the worker's user may read and write. A
  worker checks at its start that it can write in each ladder folder.
"""

from __future__ import annotations

import os


def default_result_backend(broker: str) -> str:
    """Redis keeps results itself; with RabbitMQ they travel back to the
    client that submitted the task, so that one service is enough."""
    return "rpc://" if broker.startswith(("amqp", "pyamqp")) else broker


broker_url = os.environ.get("QUORVANE_BROKER_URL", "redis://127.0.0.1:6379/0")
result_backend = os.environ.get("QUORVANE_RESULT_BACKEND", default_result_backend(broker_url))
visibility_timeout = int(os.environ.get("QUORVANE_VISIBILITY_TIMEOUT", "43200"))
broker_heartbeat = int(os.environ.get("QUORVANE_BROKER_HEARTBEAT", "30"))
seconds_per_input_second = float(os.environ.get("QUORVANE_SECONDS_PER_INPUT_SECOND", "4"))


def _folders(variable: str) -> tuple[str, ...]:
    return tuple(folder for folder in os.environ.get(variable, "").split(os.pathsep) if folder)


upload_folders = _folders("QUORVANE_UPLOAD_FOLDERS")
ladder_folders = _folders("QUORVANE_LADDER_FOLDERS")
