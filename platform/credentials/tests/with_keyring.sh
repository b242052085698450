#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked
# gnome-keyring (Secret Service only) under a throw-away home, so tests never
# see or touch the user's keyrings.
set -eu

if [ -z "${OSTREL_KEYRING_SESSION:-}" ]; then
  OSTREL_KEYRING_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d /tmp/ostrel-keyring-XXXXXX)
keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  # A process of the test that is still ending (a web process writing its
  # shader cache) can add a file while the tree is removed: try once more,
  # and never let the clean-up decide the test's outcome.
  rm -rf "$scratch" 2>/dev/null || rm -rf "$scratch" || true
}
trap cleanup EXIT INT TERM

mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/run"

# An empty login password on standard input creates and unlocks the login
# keyring, which becomes the default collection.
echo '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The daemon forks away and takes its bus name a moment later. Wait for the
# name (so no second daemon is activated on demand) and keep its pid; a
# minute at least, for a loaded machine.
tries=0
while [ -z "$keyring_pid" ] && [ "$tries" -lt 1200 ]; do
  keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}') || keyring_pid=""
  [ -n "$keyring_pid" ] || sleep 0.05
  tries=$((tries + 1))
done
if [ -z "$keyring_pid" ]; then
  echo "with_keyring: gnome-keyring did not take the Secret Service name" >&2
  exit 1
fi

status=0
"$@" || status=$?
exit "$status"
