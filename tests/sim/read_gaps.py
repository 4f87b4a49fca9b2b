"""Reads FIFF raw files with MNE-Python and prints, as JSON, what the clock jump test compares.

Usage: read_gaps.py <file.fif>...
For each file, by its path: the samples on the time axis (n_times), the channel names, the NaN
values of each channel, the columns in which every channel reads 0 (where a data skip lies:
MNE-Python reads its samples as zeros) and the annotations.
"""
import json
import sys

import numpy as np
import mne


def main():
    out = {}
    for path in sys.argv[1:]:
        raw = mne.io.read_raw_fif(path, preload=True, verbose="error")
        data = raw.get_data()
        out[path] = {
            "n_times": int(raw.n_times),
            "ch_names": list(raw.ch_names),
            "sfreq": float(raw.info["sfreq"]),
            "nan": [int(n) for n in np.isnan(data).sum(axis=1)],
            "zero_columns": int(np.all(data == 0.0, axis=0).sum()),
            "annotations": [
                {"onset": float(a["onset"]), "duration": float(a["duration"]), "description": a["description"]}
                for a in raw.annotations
            ],
        }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
