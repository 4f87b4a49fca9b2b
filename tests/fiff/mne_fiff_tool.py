"""Independent reader and writer of FIFF raw files for the FIFF layer's tests, built on MNE-Python.

    mne_fiff_tool.py read PATH [START STOP]   print what MNE reads from PATH as JSON
    mne_fiff_tool.py write PATH [FMT [SKIP]]  write a known raw file with MNE (sample format FMT:
                                              single, double, int or short; SKIP 1: the second
                                              one-second buffer as an acquisition skip), then
                                              print it as read

Every warning is an error, so a file that MNE reads only with warnings fails the test.
"""
import json
import sys
import warnings

warnings.simplefilter("error")

import mne  # noqa: E402
import numpy as np  # noqa: E402

mne.set_log_level("ERROR")


def _float_or_none(value):
    """A float for JSON, which has no NaN: None stands for a missing value and for NaN."""
    return None if value is None or np.isnan(value) else float(value)


def describe(path, start=0, stop=None):
    raw = mne.io.read_raw_fif(path, preload=False)
    info = raw.info
    meas_date = info["meas_date"]
    out = {
        "ch_names": list(info["ch_names"]),
        "kinds": [int(ch["kind"]) for ch in info["chs"]],
        "units": [int(ch["unit"]) for ch in info["chs"]],
        "cals": [float(ch["cal"]) for ch in info["chs"]],
        "ranges": [float(ch["range"]) for ch in info["chs"]],
        "coil_types": [int(ch["coil_type"]) for ch in info["chs"]],
        "locs": [[_float_or_none(v) for v in ch["loc"]] for ch in info["chs"]],
        "bads": list(info["bads"]),
        "sfreq": float(info["sfreq"]),
        "highpass": _float_or_none(info["highpass"]),
        "lowpass": _float_or_none(info["lowpass"]),
        "line_freq": _float_or_none(info["line_freq"]),
        "gantry_angle": _float_or_none(info.get("gantry_angle")),
        "description": info["description"],
        "experimenter": info["experimenter"],
        "proj_name": info["proj_name"],
        "meas_date": None if meas_date is None else
        [int(meas_date.timestamp() // 1), int(meas_date.microsecond)],
        "dev_head_t": None if info["dev_head_t"] is None else
        [float(v) for v in np.asarray(info["dev_head_t"]["trans"]).ravel()],
        "dig": [{"kind": int(d["kind"]), "ident": int(d["ident"]),
                 "r": [float(v) for v in d["r"]], "coord_frame": int(d["coord_frame"])}
                for d in (info["dig"] or [])],
        "first_samp": int(raw.first_samp),
        "n_times": int(raw.n_times),
    }
    data = raw.get_data(start=start, stop=stop)
    out["data"] = [[_float_or_none(v) for v in row] for row in data]
    return out


def write_known_file(path, fmt="single", skip=False):
    names = ["s7_bz", "FZ_by-s12", "LeftTemporal_bx-s123", "LeftTemporal_bx-s124", "ai1", "di3",
             "coilcurrent"]
    types = ["mag", "mag", "mag", "mag", "stim", "stim", "misc"]
    sfreq = 1000.0
    info = mne.create_info(names, sfreq, types)
    for k, ch in enumerate(info["chs"]):
        if ch["kind"] == mne.io.constants.FIFF.FIFFV_MEG_CH:
            ch["loc"][:] = [0.01 * k, -0.02, 0.1 + k / 1000.0,
                            1, 0, 0, 0, 1, 0, 0, 0, 1]
            ch["coil_type"] = 8101
            ch["cal"] = 2.5e-15
    # A skip counts buffers of the size that follows it, so skips go with whole buffers only.
    n_times = 3000 if skip else 2345
    samples = np.arange(n_times)
    data = np.empty((len(names), n_times))
    for k in range(len(names)):
        # Whole numbers of calibration units within 16 bits, so that every format holds them.
        data[k] = ((k + 1) * 1000.0 * ((samples % 7) - 3) + samples % 100) * info["chs"][k]["cal"]
    raw = mne.io.RawArray(data, info)
    fiducials = mne.channels.make_dig_montage(
        nasion=[0.0, 0.09, 0.0], lpa=[-0.075, 0.0, 0.0], rpa=[0.075, 0.0, 0.0],
        hpi=np.array([[0.01, 0.02, 0.03], [-0.01, 0.05, 0.04]]), coord_frame="head")
    with raw.info._unlock():
        raw.info["dig"] = fiducials.dig
        raw.info["bads"] = ["FZ_by-s12", "LeftTemporal_bx-s124"]
        raw.info["description"] = '{"core":{"version":"1.0.111"}}'
        raw.info["experimenter"] = "Ada"
        raw.info["proj_name"] = "Sorvane tests"
        raw.info["line_freq"] = 50.0
        raw.info["highpass"] = 0.1
        raw.info["lowpass"] = 330.0
        trans = np.eye(4)
        trans[:3, 3] = [0.001, -0.002, 0.04]
        raw.info["dev_head_t"] = mne.transforms.Transform("meg", "head", trans)
    raw.set_meas_date((1765880000, 123456))
    if skip:
        raw.set_annotations(mne.Annotations(onset=[1.0], duration=[1.0],
                                            description=["BAD_ACQ_SKIP"]))
    raw.save(path, fmt=fmt, overwrite=True, buffer_size_sec=1.0)


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "write":
        fmt = sys.argv[3] if len(sys.argv) > 3 else "single"
        skip = len(sys.argv) > 4 and sys.argv[4] == "1"
        write_known_file(path, fmt, skip)
        print(json.dumps(describe(path)))
    elif command == "read":
        start = int(sys.argv[3]) if len(sys.argv) > 3 else 0
        stop = int(sys.argv[4]) if len(sys.argv) > 4 else None
        print(json.dumps(describe(path, start, stop)))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
