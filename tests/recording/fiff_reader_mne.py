"""MNE-Python's side of the FIFF reader's tests: writes raw files the way another program would and
reports what MNE-Python itself finds in a file, as JSON on standard output.

    fiff_reader_mne.py write PATH [CHANNEL]   write the known file below; print MNE's view of it
    fiff_reader_mne.py read PATH [CHANNEL]    print MNE's view of PATH

MNE's view holds the channel names, bad channels, first sample number, sample count and every
sample, and with CHANNEL the onsets mne.find_events finds on it, counted from the file's first
sample.

Onsets are what mne.find_events reports for a channel at rest at 0: every step up from 0
(consecutive=False), a pulse at the very first sample included (initial_event=True), pulses of
one sample kept (shortest_event=1).

Every warning is an error, so a file that MNE reads only with warnings fails the test.
"""
import json
import sys
import warnings

warnings.simplefilter("error")

import mne  # noqa: E402
import numpy as np  # noqa: E402

mne.set_log_level("ERROR")

# Magnetometer names of both forms and names the reader must not parse; stim names it classifies
# and names it only lists.
MAG_NAMES = ["s7_bz", "FZ_by-s12", "s007_bx", "LeftTemporal_bx-s124", "S7_bz", "s7_bq", "s7_bz_x",
             "sx_bz", "FZ_by-x12"]
STIM_NAMES = ["ai1", "ai10", "ao2", "di3", "ai0", "ai01", "AI1", "trig"]
FIRST_SAMP = 12345
N_TIMES = 2500
SFREQ = 1000.0


def stim_pulses(n_times):
    """Pulses of 1 to 8 at irregular places, one at the first sample and one open at the end."""
    values = np.zeros(n_times)
    for start, length, value in [(0, 3, 1), (40, 1, 2), (41, 5, 4), (97, 20, 1), (400, 2, 8),
                                 (1999, 1, 1), (2001, 1, 3), (n_times - 4, 4, 2)]:
        values[start:start + length] = value
    return values


def write_known_file(path):
    names = MAG_NAMES + STIM_NAMES
    types = ["mag"] * len(MAG_NAMES) + ["stim"] * len(STIM_NAMES)
    info = mne.create_info(names, SFREQ, types)
    for k, ch in enumerate(info["chs"]):
        if ch["kind"] == mne.io.constants.FIFF.FIFFV_MEG_CH:
            ch["loc"][:] = [0.01 * k, -0.02, 0.1, 0, 1, 0, 0, 0, 1, 1, 0, 0]
            ch["coil_type"] = 8101
    samples = np.arange(N_TIMES)
    data = np.empty((len(names), N_TIMES))
    for k in range(len(names)):
        data[k] = (k + 1) * 1e-12 * np.sin(samples / (10.0 + k))
    data[names.index("di3")] = stim_pulses(N_TIMES)
    data[names.index("ai1")] = 0.5 * stim_pulses(N_TIMES)
    raw = mne.io.RawArray(data, info, first_samp=FIRST_SAMP)
    with raw.info._unlock():
        raw.info["bads"] = ["FZ_by-s12", "trig"]
        raw.info["description"] = json.dumps(
            {"helmet": {"helmet_type": "tarn", "helmet_version": "2", "name": "Tarn4.R"}})
    raw.save(path, fmt="single", overwrite=True, buffer_size_sec=1.0)


def describe(path, channel):
    raw = mne.io.read_raw_fif(path, preload=True)
    view = {
        "ch_names": list(raw.info["ch_names"]),
        "bads": list(raw.info["bads"]),
        "first_samp": int(raw.first_samp),
        "n_times": int(raw.n_times),
        "data": raw.get_data().tolist(),
    }
    if channel:
        events = mne.find_events(raw, stim_channel=channel, consecutive=False, initial_event=True,
                                 shortest_event=1)
        view["onsets"] = [int(sample) - int(raw.first_samp) for sample in events[:, 0]]
    return view


def main():
    command, path = sys.argv[1], sys.argv[2]
    channel = sys.argv[3] if len(sys.argv) > 3 else None
    if command == "write":
        write_known_file(path)
    elif command != "read":
        raise SystemExit("unknown command " + command)
    print(json.dumps(describe(path, channel)))


if __name__ == "__main__":
    main()
