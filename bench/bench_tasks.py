"""The benchmark's task module: a no-op task, for the prefork children too.

Prefork children load it as ``bench_tasks:TASKS`` (the benchmark puts this
directory on their PYTHONPATH).
"""


def noop(*args, **kwargs):
    return None


TASKS = {"bench.noop": noop}
