#!/bin/sh
# Stand-in for the analysis environment's wrapper: records its arguments, one per line, in the
# install root (the directory above usr/bin) and runs the script in its place.
root=${0%/usr/bin/*}
printf '%s\n' "$@" > "$root/wrapper-args"
exec "$@"
