"""Reads a FIFF raw recording with MNE-Python and writes what the acquisition test compares.

Usage: read_recording.py <file.fif> <out.json> [channel ...]
Writes the channel names, the sampling frequency, the number of samples, and for each channel
named on the command line its calibration (cal x range) and its samples in MNE's units.
"""
import json
import sys

import mne


def main():
    path, out_path, chosen = sys.argv[1], sys.argv[2], sys.argv[3:]
    raw = mne.io.read_raw_fif(path, preload=True, verbose="error")
    info = raw.info
    result = {
        "ch_names": list(info["ch_names"]),
        "sfreq": float(info["sfreq"]),
        "n_times": int(raw.n_times),
        "channels": {},
    }
    for name in chosen:
        index = info["ch_names"].index(name)
        ch = info["chs"][index]
        result["channels"][name] = {
            "calibration": float(ch["cal"]) * float(ch["range"]),
            # repr of a float64 reads back exactly
            "data": [float(x) for x in raw.get_data(picks=[index])[0]],
        }
    with open(out_path, "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    main()
