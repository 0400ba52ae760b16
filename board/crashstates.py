"""What a power cut can leave of a recorded disk: the crash states of a write log (as writelog
reads it). A cut keeps every write completed before the last flush that completed; of the writes
after it the disk may have kept any subset; and a write of several logical blocks may be cut
after any of them. The crash states come in three classes:

  prefix   the first k writes, for every k
  subset   at every flush, the writes before it and a subset of the writes up to the next one:
           every subset for a small epoch, a seeded sample for a large one
  torn     the writes before one multi-block write and the first j logical blocks of it
"""

import dataclasses
import itertools
import random

from .writelog import Flush, Write

# Epochs of at most this many writes are replayed in every subset; larger ones are sampled.
EXHAUSTIVE_WRITES = 10
SAMPLED_SUBSETS = 200


@dataclasses.dataclass
class CrashState:
    """The disk after a cut: the first `kept` entries of the log durable, then `extra` (Write
    records, in order) on top."""

    kind: str  # "prefix", "subset" or "torn"
    label: str  # where the cut fell, for people
    kept: int
    extra: list


def _apply(image, entry):
    if isinstance(entry, Write):
        image[entry.offset:entry.offset + len(entry.data)] = entry.data


def rebuild_states(entries, before, logical_block_size, seed, in_place=False):
    """(state, image) for every crash state, the image being `before` with the state's writes
    on it. The image is one buffer that advances through the log (the states come ordered by
    what they keep) and takes each state's extra writes until the next state is asked for: use
    it before asking for the next. With in_place, that buffer is `before` itself, which must be
    writable (e.g. the mmap of a file, which other programs then read each state from)."""
    image = before if in_place else bytearray(before)
    applied = 0
    for state in crash_states(entries, logical_block_size, seed):
        for entry in entries[applied:state.kept]:
            _apply(image, entry)
        applied = state.kept
        saved = [Write(w.offset, bytes(image[w.offset:w.offset + len(w.data)]))
                 for w in state.extra]
        for write in state.extra:
            _apply(image, write)
        yield state, image
        for write in reversed(saved):
            _apply(image, write)


def after_writes(entries, before, count):
    """`before` with the first `count` writes of the entries on it: the prefix state after
    write `count`."""
    image = bytearray(before)
    for write in [entry for entry in entries if isinstance(entry, Write)][:count]:
        _apply(image, write)
    return bytes(image)


def crash_states(entries, logical_block_size, seed):
    """Every crash state of the log's three classes, ordered by the entries they keep."""
    states = list(_prefix_states(entries))
    states += _subset_states(entries, random.Random(seed))
    states += _torn_states(entries, logical_block_size)
    states.sort(key=lambda state: state.kept)
    return states


def _write_positions(entries):
    return [i for i, entry in enumerate(entries) if isinstance(entry, Write)]


def _prefix_states(entries):
    yield CrashState("prefix", "before the first write", 0, [])
    for number, i in enumerate(_write_positions(entries), start=1):
        yield CrashState("prefix", f"after write {number}", i + 1, [])


def _epochs(entries):
    """(start, positions): the entries kept at the start of each epoch (at the log's start and
    after each flush) and the positions of the writes up to the next flush."""
    start, writes = 0, []
    for i, entry in enumerate(entries):
        if isinstance(entry, Flush):
            yield start, writes
            start, writes = i + 1, []
        else:
            writes.append(i)
    yield start, writes


def _subset_states(entries, rng):
    states = []
    for number, (start, writes) in enumerate(_epochs(entries)):
        for chosen in _subsets(len(writes), rng):
            label = f"epoch {number}: writes {chosen} of {len(writes)}"
            states.append(CrashState("subset", label, start, [entries[writes[i]] for i in chosen]))
    return states


def _subsets(count, rng):
    """The proper, non-empty subsets of range(count) (the empty and the full one are prefix
    states), or a seeded sample of them when there are too many."""
    if count <= EXHAUSTIVE_WRITES:
        for size in range(1, count):
            yield from itertools.combinations(range(count), size)
        return
    for _ in range(SAMPLED_SUBSETS):
        yield tuple(i for i in range(count) if rng.random() < 0.5)


def _torn_states(entries, block):
    states = []
    for number, i in enumerate(_write_positions(entries), start=1):
        write = entries[i]
        for blocks in range(1, len(write.data) // block):
            label = f"write {number} cut after block {blocks} of {len(write.data) // block}"
            torn = memoryview(write.data)[:blocks * block]
            states.append(CrashState("torn", label, i, [Write(write.offset, torn)]))
    return states
