#!/bin/sh
# Stand-in for the HPI fit: prints the fixture output placed beside it ("output"), then exits with
# the fixture exit status ("exit-status", 0 when absent).
here=${0%/*}
if [ -f "$here/output" ]; then cat "$here/output"; fi
status=0
if [ -f "$here/exit-status" ]; then read -r status < "$here/exit-status"; fi
exit "$status"
