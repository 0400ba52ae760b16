"""The screen poller: screendumps one after another while a script runs."""

import threading
import time

from .errors import BoardError
from .frames import distinct_frames


class ScreenWatch:
    """Takes screendumps one after another in a thread, through `screendump` (a function that
    returns the screen now as a Frame), and keeps each picture that differs from the one before
    it. Every screendump is bounded by the QMP connection's deadline, so the thread ends when
    QEMU stops answering."""

    def __init__(self, screendump):
        self.screendump = screendump
        self.frames = []
        self.error = None
        self.stopping = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()

    def _poll(self):
        try:
            while not self.stopping.is_set():
                frame = self._take()
                # Only changes are kept: a hold of seconds is hundreds of equal pictures.
                if not self.frames or not self.frames[-1].same_picture(frame):
                    self.frames.append(frame)
        except BoardError as error:
            self.error = error

    def _take(self):
        frame = self.screendump()
        frame.seen_at = time.monotonic() - self.start
        return frame

    def cancel(self):
        """Ends the watch without waiting for it: the screendump under way ends with the QMP
        connection, once the board is stopped."""
        self.stopping.set()

    def stop(self):
        """Ends the watch with one last picture, so that what the script left is seen too;
        returns the distinct pictures in the order they appeared."""
        self.stopping.set()
        self.thread.join()
        if self.error:
            raise self.error
        return distinct_frames(self.frames + [self._take()])
