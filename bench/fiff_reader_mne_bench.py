"""MNE-Python's side of the reader benchmark, on a recording the C++ side wrote: opening it and
reading one second from its middle (read_raw_fif + get_data), and opening it and finding the
onsets on its trigger channel (mne.find_events). Prints the median times, the peak growth of the
resident set during each operation and the onsets (counted from the first sample) as JSON.

    fiff_reader_mne_bench.py PATH RATE TRIGGER
"""
import json
import statistics
import sys
import time

import mne
import numpy as np

mne.set_log_level("ERROR")


def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Resets the high-water mark of the resident set to the present size; that size, KiB."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return status_kib("VmRSS:")


def measure(operation, repeats):
    times, peak, result = [], 0.0, None
    for _ in range(repeats):
        result = None
        before = reset_peak()
        start = time.perf_counter()
        result = operation()
        times.append(time.perf_counter() - start)
        peak = max(peak, (status_kib("VmHWM:") - before) / 1024.0)
    return {"ms": statistics.median(times) * 1e3, "peak_mib": peak}, result


def main():
    path, rate, trigger = sys.argv[1], int(sys.argv[2]), sys.argv[3]

    def read_middle():
        raw = mne.io.read_raw_fif(path, preload=False)
        middle = raw.n_times // 2
        return middle, raw.get_data(start=middle, stop=middle + rate)

    def find_events():
        raw = mne.io.read_raw_fif(path, preload=False)
        events = mne.find_events(raw, stim_channel=trigger, consecutive=False, initial_event=True,
                                 shortest_event=1)
        return [int(sample) - int(raw.first_samp) for sample in events[:, 0]]

    read, (middle, segment) = measure(read_middle, 20)
    expected = np.float32(middle % 1000003 - 500000) * np.float64(np.float32(1e-15))
    if segment.shape[1] != rate or segment[0, 0] != expected:
        raise SystemExit("MNE-Python read back wrong data")
    events, onsets = measure(find_events, 3)
    print(json.dumps({"read": read, "events": events, "onsets": onsets}))


if __name__ == "__main__":
    main()
