"""MNE-Python's side of the recorder benchmark: saves the same recording (CHANNELS magnetometers at
RATE Hz for SECONDS s, 32-bit floats) with raw.save and prints its rate and the process's peak
memory as JSON.

    recorder_mne_bench.py DIR CHANNELS RATE SECONDS
"""
import json
import os
import statistics
import sys
import time

import mne
import numpy as np

mne.set_log_level("ERROR")


def peak_rss_mb():
    # VmHWM starts afresh at exec; ru_maxrss would carry the parent's peak over.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    out_dir, nchan, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    n_times = rate * seconds
    rows = np.arange(nchan, dtype=np.int64)[:, None]
    samples = np.arange(n_times, dtype=np.int64)[None, :]
    data = ((rows * 7919 + samples) % 1000003 - 500000).astype(np.float64) * 1e-15
    info = mne.create_info([f"s{k + 1}_bz" for k in range(nchan)], float(rate), "mag")
    raw = mne.io.RawArray(data, info)
    path = os.path.join(out_dir, "mne_recorder_bench_raw.fif")
    times = []
    for _ in range(3):
        start = time.perf_counter()
        raw.save(path, fmt="single", buffer_size_sec=1.0, overwrite=True)
        times.append(time.perf_counter() - start)
    seconds_taken = statistics.median(times)
    print(json.dumps({
        "write_mb_s": os.path.getsize(path) / seconds_taken / 1e6,
        "peak_rss_mb": peak_rss_mb(),
    }))


if __name__ == "__main__":
    main()
