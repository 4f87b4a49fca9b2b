"""The resident set of this process, for the MNE-Python sides of the benchmarks: measured the same
way as the C++ sides (bench/bench_figures.h)."""


def status_kib(key):
    """A "Key:  N kB" line of /proc/self/status, KiB; 0 when absent."""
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
