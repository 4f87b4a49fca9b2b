"""MNE-Python's side of the reader benchmark, on a recording the C++ side wrote: opening it and
reading one second from its middle (read_raw_fif + get_data), and opening it and finding the
onsets on its trigger channel (mne.find_events). Prints the median and mean times, the growth of the
resident set during one run of each operation (measured in a fresh process, after the imports)
and the onsets (counted from the first sample) as JSON, and writes the second it read, channels x
samples as little-endian doubles in row order, to PATH.middle.f8 for the C++ side to compare.

    fiff_reader_mne_bench.py PATH RATE TRIGGER [--measure read|events]
"""
import json
import statistics
import subprocess
import sys
import time

import mne
import numpy as np

from process_memory import reset_peak, status_kib

mne.set_log_level("ERROR")


def read_middle(path, rate):
    raw = mne.io.read_raw_fif(path, preload=False)
    middle = raw.n_times // 2
    segment = raw.get_data(start=middle, stop=middle + rate)
    expected = np.float64(np.float32(middle % 1000003 - 500000)) * np.float64(np.float32(1e-15))
    if segment.shape[1] != rate or segment[0, 0] != expected:
        raise SystemExit("MNE-Python read back wrong data")
    return segment


def find_events(path, trigger):
    raw = mne.io.read_raw_fif(path, preload=False)
    events = mne.find_events(raw, stim_channel=trigger, consecutive=False, initial_event=True,
                             shortest_event=1)
    return [int(sample) - int(raw.first_samp) for sample in events[:, 0]]


def times_ms(operation, repeats):
    """Median and mean time of the runs, ms."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        operation()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3, statistics.mean(times) * 1e3


def peak_mib(argv, operation):
    """The peak of one run of the operation in a fresh interpreter."""
    done = subprocess.run([sys.executable, __file__, *argv, "--measure", operation],
                          check=True, capture_output=True, text=True)
    return float(done.stdout)


def main():
    path, rate, trigger = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    operations = {"read": lambda: read_middle(path, rate), "events": lambda: find_events(path, trigger)}
    if len(sys.argv) > 5 and sys.argv[4] == "--measure":
        before = reset_peak()
        operations[sys.argv[5]]()
        print((status_kib("VmHWM:") - before) / 1024.0)
        return
    figures = {"onsets": find_events(path, trigger), "middle": path + ".middle.f8"}
    read_middle(path, rate).astype("<f8").tofile(figures["middle"])
    for operation, repeats in (("read", 20), ("events", 3)):
        median, mean = times_ms(operations[operation], repeats)
        figures[operation] = {"ms": median, "ms_mean": mean, "peak_mib": peak_mib(sys.argv[1:4], operation)}
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
