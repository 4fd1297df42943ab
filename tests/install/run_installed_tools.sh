#!/bin/sh
# The installed qord and qoradm run from their prefix on their own: no
# LD_LIBRARY_PATH, each finds its libraries in the prefix (not a copy
# elsewhere on the machine), qord serves a repository on a socket in a
# temporary folder and qoradm lists its instances through it.
# With WATCH (the installed events example, built against the prefix), it
# also watches while qoradm disables an instance, and must see it happen.
#   run_installed_tools.sh PREFIX BINDIR SBINDIR [WATCH]
set -eu
prefix=$1 bindir=$prefix/$2 sbindir=$prefix/$3 watch=${4:-}
unset LD_LIBRARY_PATH
tmp=$(mktemp -d)
pid= watcher=
cleanup() {
  for p in $watcher $pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_STATE_HOME="$tmp/state" XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$XDG_RUNTIME_DIR"
unset QOR_ADDRESS

# Each library of ours that a binary loads comes from the prefix.
for binary in "$sbindir/qord" "$bindir/qoradm"; do
  for lib in libqor_client.so.1 libzavclient.so.1 libevx.so.1; do
    found=$(ldd "$binary" | awk -v lib="$lib" '$1 == lib { print $3 }')
    case "$found" in
      "$prefix"/*) ;;
      *) echo "$binary: $lib resolves to '${found:-nothing}', not into $prefix" >&2; exit 1 ;;
    esac
  done
done

"$sbindir/qord" --repository "$tmp/repository.db" --listen "unix:$tmp/qord.sock" \
  --log "$tmp/qord.log" &
pid=$!
tries=0
while ! "$bindir/qoradm" --connect "unix:$tmp/qord.sock" list >"$tmp/list" 2>"$tmp/err"; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "qoradm could not list through the installed qord:" >&2
    cat "$tmp/err" "$tmp/qord.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
grep -q '^ONLINE .*qor:/' "$tmp/list" || { echo "unexpected listing:" >&2; cat "$tmp/list" >&2; exit 1; }
echo "installed qord and qoradm: ok"

if [ -n "$watch" ]; then
  "$watch" "unix:$tmp/qord.sock" 1 10 >"$tmp/watch" 2>&1 &
  watcher=$!
  tries=0
  until grep -q '^watching' "$tmp/watch"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! kill -0 "$watcher" 2>/dev/null; then
      echo "the watch example did not start:" >&2; cat "$tmp/watch" >&2; exit 1
    fi
    sleep 0.1
  done
  fmri=$(awk '$1 == "ONLINE" { fmri = $NF } END { print fmri }' "$tmp/list")
  "$bindir/qoradm" --connect "unix:$tmp/qord.sock" disable --force "$fmri" >/dev/null
  wait "$watcher" || { echo "the watch example failed:" >&2; cat "$tmp/watch" >&2; exit 1; }
  watcher=
  grep -q "^[A-Z]* ${fmri#qor:/}" "$tmp/watch" || {
    echo "the watch example did not see $fmri change:" >&2; cat "$tmp/watch" >&2; exit 1; }
  echo "installed watch example: ok"
fi
