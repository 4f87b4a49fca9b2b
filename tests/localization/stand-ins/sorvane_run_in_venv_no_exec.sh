#!/bin/sh
# Stand-in for a wrapper that runs the script as its own child instead of replacing itself with it:
# the script is then a grandchild of the library's process that shares the output pipe.
"$@"
