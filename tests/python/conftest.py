import os
import signal
import subprocess

import pytest

from support import program, wait_for


@pytest.fixture(autouse=True)
def remove_objects():
    """Linux keeps a name's object until it is removed: remove this run's."""
    yield
    folder = f"/dev/shm/namedmutex-{os.geteuid()}" if hasattr(os, "geteuid") else None
    if folder and os.path.isdir(folder):
        for entry in os.listdir(folder):
            if entry.startswith("tqpython-") and f"-{os.getpid()}-" in entry:
                os.remove(os.path.join(folder, entry))


class Holder:
    """A C program that holds a name through the library until let go (or 60 s)."""

    def __init__(self, name, folder):
        self.name = name
        self._ready, self._release = folder / f"ready-{id(self)}", folder / f"release-{id(self)}"
        self.process = subprocess.Popen([program("TQ_NAME_HOLDER"), name, str(self._ready), str(self._release)])
        assert wait_for(self._ready.exists, 10), "the holder did not take the name"
        self.pid = self.process.pid
        self._killed = False

    def let_go(self):
        self._release.touch()

    def kill(self):
        """Ends the holder while it holds the name: the name is abandoned."""
        self._killed = True
        self.process.kill()
        self.process.wait()

    def holding(self):
        return not self._release.exists() and self.process.poll() is None

    def end(self):
        self.let_go()
        try:
            assert self.process.wait(10) == (-signal.SIGKILL if self._killed else 0)
        finally:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def hold(tmp_path):
    """hold(name): a native process holds name until let_go() or the test's end."""
    holders = []

    def start(name):
        holders.append(Holder(name, tmp_path))
        return holders[-1]

    yield start
    for holder in holders:
        holder.end()
