"""MNE-Python's side of the recorder benchmark: saves the same recording (CHANNELS magnetometers at
RATE Hz for SECONDS s, 32-bit floats) with raw.save and prints as JSON its rate (median and mean of
three saves), the growth of the resident set while one save writes (measured alike on our side:
from just before the writer is made until it is done), the peak of the whole process while it
saves, and the size of the recording the process holds before it saves.

    recorder_mne_bench.py DIR CHANNELS RATE SECONDS
"""
import json
import os
import statistics
import sys
import time

import mne
import numpy as np

from process_memory import reset_peak, status_kib

mne.set_log_level("ERROR")


def main():
    out_dir, nchan, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    n_times = rate * seconds
    rows = np.arange(nchan, dtype=np.int64)[:, None]
    samples = np.arange(n_times, dtype=np.int64)[None, :]
    data = ((rows * 7919 + samples) % 1000003 - 500000).astype(np.float64) * 1e-15
    del rows, samples
    info = mne.create_info([f"s{k + 1}_bz" for k in range(nchan)], float(rate), "mag")
    raw = mne.io.RawArray(data, info)
    path = os.path.join(out_dir, "mne_recorder_bench_raw.fif")

    # The first save is the one whose memory counts (the later ones would find freed memory).
    before = reset_peak()
    times = []
    for _ in range(3):
        start = time.perf_counter()
        raw.save(path, fmt="single", buffer_size_sec=1.0, overwrite=True)
        times.append(time.perf_counter() - start)
        if len(times) == 1:
            save_growth_kib = status_kib("VmHWM:") - before
    size = os.path.getsize(path)
    print(json.dumps({
        "write_mb_s_median": size / statistics.median(times) / 1e6,
        "write_mb_s_mean": size / statistics.mean(times) / 1e6,
        "save_growth_mib": save_growth_kib / 1024.0,
        # The whole process while it saves, the recording in hand (the reset above dropped the
        # peak of making the data, which our side does not have either).
        "process_peak_mib": status_kib("VmHWM:") / 1024.0,
        "data_mib": raw._data.nbytes / 2**20,
    }))


if __name__ == "__main__":
    main()
