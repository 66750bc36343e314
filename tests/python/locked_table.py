"""An operator's lock on a PostgreSQL store's jobs table, for the tests of
writes that wait on it past the reply bound: `LOCK TABLE jobs IN SHARE ROW
EXCLUSIVE MODE` (reads pass, writes wait), taken on the server directly and
held on a thread of its own; and the reads that tell, once it is gone, what
the writes queued behind it left."""

import threading

import psycopg

from conftest import PG_URL
from worker_helpers import bound, wait_for

# PostgreSQL's wait for each reply.
REPLY_BOUND_S = 10.0


class TableLock:
    """Holds the store's jobs table locked until a write has waited on it
    for `hold_s` (or, when none comes, until the wait for one gives up), or
    until `until` is set, whichever comes first."""

    def __init__(self, store, hold_s, until=None):
        self.table = f'"{store.schema}".jobs'
        self.hold_s, self.until = hold_s, until or threading.Event()
        self._db = psycopg.connect(PG_URL)
        self._db.execute(f"LOCK TABLE {self.table} IN SHARE ROW EXCLUSIVE MODE")
        self.waiter_seen = False
        self._thread = threading.Thread(target=self._hold, daemon=True)
        self._thread.start()

    def _hold(self):
        with psycopg.connect(PG_URL, autocommit=True) as watch:
            def waiting():
                return watch.execute("SELECT count(*) FROM pg_locks WHERE relation = %s::regclass AND NOT granted",
                                     (self.table,)).fetchone()[0] > 0
            self.waiter_seen = wait_for(waiting, bound(REPLY_BOUND_S), interval=0.05)
        if self.waiter_seen:
            self.until.wait(self.hold_s)  # the point: a lock held past the reply bound
        self._db.rollback()
        self._db.close()

    def released(self):
        self._thread.join(bound(REPLY_BOUND_S, self.hold_s))
        return not self._thread.is_alive()


def writes_settled(store, within_s=REPLY_BOUND_S + 3.0):
    """Returns once every write that waited on the lock has ended (committed
    or rolled back): an exclusive lock is granted after the lock requests
    queued before it, and their transactions."""
    with psycopg.connect(PG_URL) as db:
        db.execute(f"SET lock_timeout = '{int(bound(within_s))}s'")
        db.execute(f'LOCK TABLE "{store.schema}".jobs IN ACCESS EXCLUSIVE MODE')
        db.rollback()


def stored_ids(store, task):
    return sorted(r[0] for r in store.rows("SELECT id FROM jobs WHERE task_name = ?", (task,)))
