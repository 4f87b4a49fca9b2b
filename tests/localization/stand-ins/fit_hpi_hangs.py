#!/bin/sh
# Stand-in for an HPI fit that prints the start of its results, says it is running by the file
# "started" beside it, and never finishes. With "ignore-term" beside it, it ignores SIGTERM.
here=${0%/*}
if [ -f "$here/ignore-term" ]; then trap '' TERM; fi
printf 'RESULTS START\nNasion\n'
echo $$ > "$here/started.tmp" && mv "$here/started.tmp" "$here/started"
while :; do sleep 1; done
