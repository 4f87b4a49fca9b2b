"""MNE-Python's side of the FIFF benchmark: writes the same recording with raw.save and reads
one second from its middle with read_raw_fif + get_data. Prints the figures (median and mean of
the runs) as JSON.

    fiff_mne_bench.py DIR CHANNELS RATE SECONDS
"""
import json
import os
import statistics
import sys
import time

import mne
import numpy as np

mne.set_log_level("ERROR")


def main():
    out_dir, nchan, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    n_times = rate * seconds
    samples = np.arange(n_times, dtype=np.float64)
    data = np.empty((nchan, n_times))
    for k in range(nchan):
        data[k] = (k + 1) * 1e-12 + samples * 1e-15
    info = mne.create_info([f"s{k + 1}_bz" for k in range(nchan)], float(rate), "mag")
    raw = mne.io.RawArray(data, info)
    path = os.path.join(out_dir, "mne_bench_raw.fif")

    write_times = []
    for _ in range(3):
        start = time.perf_counter()
        raw.save(path, fmt="single", overwrite=True)
        write_times.append(time.perf_counter() - start)
    size = os.path.getsize(path)

    middle = n_times // 2
    read_times = []
    for _ in range(20):
        start = time.perf_counter()
        segment = mne.io.read_raw_fif(path, preload=False).get_data(start=middle, stop=middle + rate)
        read_times.append(time.perf_counter() - start)
    if segment.shape != (nchan, rate) or not np.allclose(segment, data[:, middle:middle + rate],
                                                         rtol=1e-6):
        raise SystemExit("MNE-Python read back wrong data")
    write_s = statistics.median(write_times)
    print(json.dumps({"write_mb_s": size / write_s / 1e6, "write_mb_s_mean": size / statistics.mean(write_times) / 1e6,
                      "write_s": write_s, "bytes": size, "read_ms": statistics.median(read_times) * 1e3,
                      "read_ms_mean": statistics.mean(read_times) * 1e3}))


if __name__ == "__main__":
    main()
