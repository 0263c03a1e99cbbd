"""Reading a timetable of many distinct tracks: the time grows in proportion
to the tracks. Each row adds the next track to its own, so every track name
is also a unit. The call is given an empty dataset, so that it stops with
that error right after the timetable is read: what is timed is the reading.

    python benchmarks/timetable_tracks.py

Goals: 100,000 distinct tracks read in under 0.2 s, and ten times the
tracks costing at most about twelve times the time.
"""

from datetime import datetime

from _timing import best_of

import kestrum



def chain(n):
    when = datetime(2026, 1, 2)
    return kestrum.timetable([(when, f"t{k}", "+", 1.0, f"t{k + 1}" if k + 1 < n else "USD") for k in range(n)])


def read(batch):
    try:
        kestrum.fixed_price(batch, None, {}, {})
    except RuntimeError as error:  # the dataset's, once the timetable is read
        assert "missing key 'BASE'" in str(error), error


def main():
    times = {}
    for n in (10_000, 100_000, 1_000_000):
        batch = chain(n)
        times[n], _ = best_of(5, lambda: read(batch))
        print(f"{n:>9,} tracks   {times[n] * 1e3:8.1f} ms   {times[n] / n * 1e9:5.0f} ns a track")
    print(f"1. 100,000 tracks in {times[100_000]:.3f} s (goal: under 0.2 s, {'met' if times[100_000] < 0.2 else 'not met'})")
    # Up to some 10,000 tracks everything read stays in the caches; past
    # them each track costs about three times as much, once. The goal is
    # judged where the cost per track has settled.
    growth = times[1_000_000] / times[100_000]
    print(f"2. ten times the tracks (100,000 to 1,000,000) cost {growth:.1f} times the time "
          f"(goal: at most about 12, {'met' if growth <= 12.5 else 'not met'}); "
          f"10,000 to 100,000, across the caches: {times[100_000] / times[10_000]:.1f} times")


if __name__ == "__main__":
    main()
