"""Reads a FIFF raw file with MNE-Python and writes what the recorder tests compare as JSON.

Usage: read_fif.py <file.fif> <out.json>
Data are written per channel in MNE's units (stored value x range x cal); NaN as null.
"""
import json
import sys

import numpy as np
import mne


def text(value):
    # MNE decodes FIFF strings as latin1; our files hold UTF-8, so undo that decoding.
    return None if value is None else value.encode("latin1").decode("utf-8")


def number(value):
    value = float(value)
    return None if np.isnan(value) else value


def main():
    raw = mne.io.read_raw_fif(sys.argv[1], preload=True, verbose="error")
    info = raw.info
    dev_head_t = info["dev_head_t"]
    out = {
        "ch_names": [text(name) for name in info["ch_names"]],
        "sfreq": float(info["sfreq"]),
        "bads": [text(name) for name in info["bads"]],
        "description": text(info["description"]),
        "proj_name": text(info.get("proj_name")),
        "experimenter": text(info.get("experimenter")),
        "meas_date": info["meas_date"].timestamp() if info["meas_date"] else None,
        "chs": [
            {
                "kind": int(ch["kind"]),
                "unit": int(ch["unit"]),
                "cal": float(ch["cal"]),
                "range": float(ch["range"]),
                "coil_type": int(ch["coil_type"]),
                "loc": [float(x) for x in ch["loc"][:12]],
            }
            for ch in info["chs"]
        ],
        "dig": [
            {
                "kind": int(d["kind"]),
                "ident": int(d["ident"]),
                "r": [float(x) for x in d["r"]],
                "coord_frame": int(d["coord_frame"]),
            }
            for d in (info["dig"] or [])
        ],
        "dev_head_t": dev_head_t["trans"].tolist() if dev_head_t is not None else None,
        "dev_head_frames": [int(dev_head_t["from"]), int(dev_head_t["to"])] if dev_head_t is not None else None,
        "data": [[number(v) for v in row] for row in raw.get_data()],
        "annotations": [
            {"onset": float(a["onset"]), "duration": float(a["duration"]), "description": a["description"]}
            for a in raw.annotations
        ],
    }
    with open(sys.argv[2], "w") as f:
        json.dump(out, f, allow_nan=False)


if __name__ == "__main__":
    main()
