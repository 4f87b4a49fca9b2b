#!/bin/sh
# Stand-in for a sensor localization that takes its time: appends the recording given with -i to
# the file "runs" beside it, then waits until a file "release" appears beside it (for ever if
# none does) and finishes as localize.py, installed beside it as "localize_done.py", does.
here=${0%/*}
recording=
previous=
for argument in "$@"; do
    if [ "$previous" = "-i" ]; then recording=$argument; fi
    previous=$argument
done
echo "$recording" >> "$here/runs"
while [ ! -f "$here/release" ]; do sleep 0.05; done
exec "$here/localize_done.py" "$@"
