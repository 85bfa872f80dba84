#!/usr/bin/env bash
# Takes the window's screenshots into docs/ under a virtual X server: the Welcome and Source pages, then the
# Progress and Finished pages of a real run over a demo database pair (scripts/demo-pair.sh); each in a light
# and in a dark desktop theme; and the Finished page and Details box of a run stopped part-way.
# The window is steered by its screenshot hook (DATA_SALVAGE_SCREENSHOT, see wizard/screenshot_hook.h).
# Usage: scripts/screenshots.sh [BUILD_DIR] [ROWS]   (run scripts/setup.sh or build first)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rows=${2:-300000}
program=$build/bin/data-salvage-screenshots
[ -x "$program" ] || { echo "build the program first: $program is missing" >&2; exit 1; }
mkdir -p "$here/docs"
work=$(mktemp -d)
display=:$(( 90 + RANDOM % 100 ))
xvfb_pid=
cleanup() {
  [ -n "${app_pid:-}" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=$display QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done 2>/dev/null || sleep 1

# Waits until the program's log says it shows the page, at most $2 seconds.
wait_for_page() {
  for _ in $(seq $(( $2 * 10 ))); do
    grep -q "^page $1\$" "$work/app.log" && return 0
    sleep 0.1
  done
  echo "the window did not reach the $1 page:" >&2
  cat "$work/app.log" >&2
  exit 1
}

# Captures the window (its frame-less client area: there is no window manager) into docs/$1.png.
capture() {
  local id title=${2:-Data Salvage}
  id=$(xwininfo -root -tree | awk -v t="\"$title\"" 'index($0, t) {print $1; exit}')
  import -window "$id" "$here/docs/$1.png"
  echo "docs/$1.png"
}

start() {
  : >"$work/app.log"
  DATA_SALVAGE_SCREENSHOT_THEME=$theme DATA_SALVAGE_SCREENSHOT=$1 DATA_SALVAGE_SCREENSHOT_SOURCE=${2:-} DATA_SALVAGE_SCREENSHOT_DESTINATION=${3:-} \
    "$program" 2>"$work/app.log" &
  app_pid=$!
}

stop() {  # the embedded engine keeps its own hold on SIGTERM once it has been loaded: give it a moment, then end it
  kill "$app_pid" 2>/dev/null || true
  for _ in $(seq 20); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

# Each page in a light and in a dark desktop theme (docs/<page>.png and docs/<page>-dark.png).
for theme in light dark; do
  suffix=; [ "$theme" = dark ] && suffix=-dark

  start Welcome
  wait_for_page Welcome 10
  sleep 1
  capture welcome$suffix
  stop

  rm -f "$work/source.fdb" "$work/destination.fdb"
  bash "$here/scripts/demo-pair.sh" "$work/source.fdb" "$work/destination.fdb" "$rows" >/dev/null
  # Two tables only the destination has: the run logs them as missing from the source, so the error list shows.
  isql-fb -q -b -user SYSDBA "$work/destination.fdb" >/dev/null <<'SQL'
CREATE TABLE ARCHIVE_1998 (ID INTEGER);
CREATE TABLE ARCHIVE_1999 (ID INTEGER);
COMMIT;
SQL
  # A second destination as it is before any run, for a run that is stopped part-way (light theme only).
  [ "$theme" = light ] && cp "$work/destination.fdb" "$work/destination-stopped.fdb"

  start Source "$work/source.fdb" "$work/destination.fdb"
  wait_for_page Source 10
  sleep 1
  capture source$suffix
  stop

  start Run "$work/source.fdb" "$work/destination.fdb"
  wait_for_page Progress 30
  # Well inside the run, in its biggest table: the bar with its longest texts.
  wait_for_page "Progress with a count of six digits" 600
  capture progress$suffix
  wait_for_page Finished 600
  sleep 1
  capture finished$suffix
  wait_for_page Details 10
  sleep 1
  capture details$suffix Details
  stop

  if [ "$theme" = light ]; then
    # STOP a few seconds into a run: the Finished page and the Details box say what the run did not do.
    start RunStopped "$work/source.fdb" "$work/destination-stopped.fdb"
    wait_for_page Finished 600
    sleep 1
    capture finished-stopped
    wait_for_page Details 10
    sleep 1
    capture details-stopped Details
    stop
  fi
done
