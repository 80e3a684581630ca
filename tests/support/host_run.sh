#!/usr/bin/env bash
# Runs a Linux program for a test of the Windows build under Wine:
#   host_run.sh STATUS_FILE PROGRAM [ARGS...]
# Wine starts a program that is not a Windows one as a plain Linux process, with no process
# handle, and hands it its standard input and output only when they are sockets: the test's
# socket is ours. The program's output (both streams) goes to that socket and its exit status to
# STATUS_FILE once it has ended; the program is killed when the test closes its end (or is gone).
status=$1
shift
# Wine's sockets are non-blocking; a blocking one serves the program and the watch below.
perl -MFcntl -e 'fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) & ~O_NONBLOCK) or die "$!\n"' ||
  exit 1
"$@" </dev/null 2>&1 &
pid=$!
# Only shell builtins here, so that killing this one process lets go of the socket. (A job in
# the background reads /dev/null unless told otherwise.)
(
  while IFS= read -r _; do :; done
  kill -KILL "$pid" 2>/dev/null
) <&0 &
watch=$!
wait "$pid" 2>/dev/null
code=$?
echo "$code" >"$status.part" && mv "$status.part" "$status"
kill -KILL "$watch" 2>/dev/null
