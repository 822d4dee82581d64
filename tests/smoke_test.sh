#!/usr/bin/env bash
# The real program under xvfb-run: bad command lines exit 2 without a window; with a simulated
# probe it starts, opens COM1, starts measuring, and ends soon after its window is closed in the
# middle of a wait.
set -euo pipefail
vintrel=$1
driver=$2

fail() { echo "smoke: $*" >&2; exit 1; }

for bad in "--com3 x" "--com1" "--com1 sim:warm"; do
  set +e
  # shellcheck disable=SC2086
  "$vintrel" $bad >/dev/null 2>/tmp/vintrel-smoke.$$
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "'vintrel $bad' exited $rc, not 2"
  grep -q 'vintrel:' /tmp/vintrel-smoke.$$ || fail "'vintrel $bad' printed no message"
done
rm -f /tmp/vintrel-smoke.$$
"$vintrel" --help | grep -q -- '--com1 DEVICE' || fail "--help does not show the options"

xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  vintrel=$1; driver=$2
  "$vintrel" --com1 sim:60 &
  pid=$!
  # Open COM1, then Start; sim:60 charges for about 60 ms, so most of the time is a wait.
  "$driver" Vintrel click 85 76 sleep 100 click 85 140 sleep 700 close || { kill $pid; exit 1; }
  for _ in $(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "smoke: still running 5 s after its window closed" >&2; kill $pid; exit 1; fi
  wait $pid
' smoke "$vintrel" "$driver"
echo "smoke: passed"
