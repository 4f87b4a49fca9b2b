#!/bin/sh
# Stand-in for the sensor localization: copies the fixture result files placed beside it
# ("results.json", "selftest.csv", "locations.csv") beside the recording given with -i, named as
# the real script names them, then exits with the fixture exit status ("exit-status", 0 when absent).
here=${0%/*}
recording=
while [ $# -gt 0 ]; do
    case "$1" in
        -i) recording=$2; shift 2 ;;
        *) shift ;;
    esac
done
base=${recording%_raw.fif}
for name in results.json selftest.csv locations.csv; do
    if [ -f "$here/$name" ]; then cp "$here/$name" "${base}_$name"; fi
done
status=0
if [ -f "$here/exit-status" ]; then read -r status < "$here/exit-status"; fi
exit "$status"
