#!/usr/bin/env bash
# The real program under xvfb-run, driven through the X server like a user, with every click
# checked to have landed by what the window does after it:
#  - bad command lines exit 2 with a message and no window;
#  - on a probe that answers (sim:60, about 19 ms a charge), Open COM1 and Start make the charge
#    time appear in the group box "Data" (its pixels change), and no error box ("vintrel") comes
#    up; closing the window then ends the program;
#  - on a probe that never answers in practice (sim:-200), the window's thread is idle after
#    Open COM1; the Start click changes the button (its caption turns to "Stop") and makes that
#    thread busy polling the probe (running or ready to run nearly all the time, however loaded
#    the machine is), with no charge time shown and no error box. Only then is the window
#    closed, in the middle of that wait, and the program must end within 3 s;
#  - SIGTERM during a measurement ends the program within 3 s with status 0, its record holding
#    whole lines only.
# The buttons are clicked in the middle of their places in the stored layout
# (window/temperature.ui); XDriver reads them there by the widgets' names.
#
#   smoke_test.sh VINTREL XDRIVER [LAYOUT.ui]
set -euo pipefail
vintrel=$1
driver=$2
layout=${3:-$(cd "$(dirname "$0")/.." && pwd)/window/temperature.ui}

fail() {
  echo "smoke: $*" >&2
  exit 1
}

[ -r "$layout" ] || fail "cannot read the layout '$layout'"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for bad in "--com3 x" "--com1" "--com1 sim:warm"; do
  set +e
  # shellcheck disable=SC2086
  "$vintrel" $bad >/dev/null 2>"$log"
  rc=$?
  set -e
  [ "$rc" -eq 2 ] || fail "'vintrel $bad' exited $rc, not 2"
  grep -q 'vintrel:' "$log" || fail "'vintrel $bad' printed no message"
done
"$vintrel" --help | grep -q -- '--com1 DEVICE' || fail "--help does not show the options"
# A widget the layout does not have is refused before anything is clicked.
if "$driver" --ui "$layout" Vintrel click-widget NoSuchWidget 2>"$log"; then
  fail "XDriver accepted a widget the layout does not have"
fi
grep -q "NoSuchWidget" "$log" || fail "XDriver did not name the unknown widget"

# The script below gets its values as arguments, so that they are not expanded here.
# shellcheck disable=SC2016
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  set -u
  vintrel=$1; driver=$2; layout=$3
  say() { echo "smoke: $*" >&2; }

  # ends PID SECONDS: the process exits within SECONDS of now, with status 0.
  ends() {
    local i
    for ((i = 0; i < $2 * 20; i++)); do
      kill -0 "$1" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$1" 2>/dev/null; then
      say "still running $2 s after its window was closed"
      kill -9 "$1"
      return 1
    fi
    wait "$1" || { say "exited with status $?"; return 1; }
  }

  # A probe that answers: the charge time must appear, and go to the record as CSV.
  record=$(mktemp -d)/readings.csv
  "$vintrel" --com1 sim:60 --record "$record" &
  pid=$!
  "$driver" --ui "$layout" Vintrel \
    snap Label3+ \
    click-widget Button3 expect-no-window vintrel 200 \
    click-widget Button7 expect-changed Label3+ 5000 expect-no-window vintrel 200 \
    close || { say "the run on the answering probe failed"; kill -9 $pid; exit 1; }
  ends $pid 3 || exit 1
  head -1 "$record" | grep -qx "time,device,charge_us,temperature_c,uncertainty_us" ||
    { say "the record has no CSV header"; exit 1; }
  sed -n 2p "$record" | grep -qE "^[0-9-]+T[0-9:.]+Z,sim:60,[0-9]+\.[0-9]{2},[0-9.-]+\.[0-9]{4},[0-9]+\.[0-9]{2}$" ||
    { say "the record holds no reading: $(cat "$record")"; exit 1; }
  rm -r "$(dirname "$record")"

  # SIGTERM in the middle of a measurement: the window closes as by its button (DTR low, the
  # port closed), the program exits 0, and the record holds whole lines only.
  record=$(mktemp -d)/readings.csv
  "$vintrel" --com1 sim:60 --record "$record" &
  pid=$!
  "$driver" --ui "$layout" Vintrel \
    snap Label3+ \
    click-widget Button3 expect-no-window vintrel 200 \
    click-widget Button7 expect-changed Label3+ 5000 ||
    { say "the run before SIGTERM failed"; kill -9 $pid; exit 1; }
  kill -TERM $pid
  ends $pid 3 || { say "SIGTERM did not end the window with its clean-up"; exit 1; }
  [ "$(tail -c 1 "$record" | od -An -c | tr -d " ")" = "\n" ] ||
    { say "the record ends in a broken line after SIGTERM"; exit 1; }
  [ "$(grep -cvE "^[0-9-]+T[0-9:.]+Z,sim:60,[0-9]+\.[0-9]{2},[0-9.-]+\.[0-9]{4},[0-9]+\.[0-9]{2}$" "$record")" -eq 1 ] ||
    { say "the record holds more than its header and readings: $(cat "$record")"; exit 1; }
  [ "$(wc -l <"$record")" -ge 2 ] || { say "the record holds no reading"; exit 1; }
  rm -r "$(dirname "$record")"

  # A probe that never answers: Start must have begun the wait when the window is closed.
  "$vintrel" --com1 sim:-200 &
  pid=$!
  "$driver" --ui "$layout" Vintrel \
    snap Label3+ snap Button7 \
    click-widget Button3 expect-no-window vintrel 200 expect-busy 300 0 0.2 \
    click-widget Button7 expect-changed Button7 1000 expect-busy 300 0.8 1.5 \
    expect-unchanged Label3+ expect-no-window vintrel 0 \
    close || { say "the run on the silent probe failed"; kill -9 $pid; exit 1; }
  ends $pid 3 || exit 1
' smoke "$vintrel" "$driver" "$layout"
echo "smoke: passed"
