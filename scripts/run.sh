#!/usr/bin/env bash
# Builds the application alone (no test programs) and starts it from the build
# tree; without a display it runs under xvfb-run. When no installed Corvanta
# handles corvanta:// links, it makes this build their handler for the current
# user (scripts/install_desktop_entry.sh), so that a sign-in comes back.
#
# usage: scripts/run.sh [--local-services] [application arguments...]
#   --local-services  also starts loopback stand-ins of the identity service
#                     and the cloud API with its library
#                     (scripts/local_services.mjs) and points the application
#                     at them; nothing then goes to the company's services.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
local_services=0
args=()
for a in "$@"; do
  if [ "$a" = "--local-services" ]; then local_services=1; else args+=("$a"); fi
done
bash scripts/build.sh corvanta
BUILD_DIR="${BUILD_DIR:-build}"
program="$(realpath -- "$BUILD_DIR/corvanta")"

# The program of the desktop entry that handles corvanta:// links, if any.
link_handler() {
  command -v xdg-mime >/dev/null 2>&1 || return 0
  local entry dirs d exec_line
  entry="$(xdg-mime query default x-scheme-handler/corvanta 2>/dev/null || true)"
  [ -n "$entry" ] || return 0
  dirs="${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  IFS=: read -ra dirs <<<"$dirs"
  for d in "${dirs[@]}"; do
    [ -f "$d/applications/$entry" ] || continue
    exec_line="$(sed -n 's/^Exec=//p' "$d/applications/$entry" | head -n 1)"
    if [[ "$exec_line" == \"* ]]; then
      exec_line="${exec_line#\"}"
      printf '%s\n' "${exec_line%%\"*}"
    else
      printf '%s\n' "${exec_line%% *}"
    fi
    return 0
  done
}
handler="$(link_handler)"
# A bare program name is looked up on PATH, as the desktop would.
if [ -n "$handler" ] && [[ "$handler" != */* ]]; then handler="$(command -v -- "$handler" || true)"; fi
if [ -z "$handler" ] || [ ! -x "$handler" ]; then
  bash scripts/install_desktop_entry.sh "$program" >/dev/null
  echo "corvanta:// links (the sign-in coming back) now open $program."
  echo "An installation (scripts/install.sh) takes them over again."
elif [ "$(realpath -- "$handler")" != "$program" ]; then
  echo "corvanta:// links open $handler, not this build;"
  echo "run scripts/install_desktop_entry.sh $BUILD_DIR/corvanta to sign in with this build."
fi

launch=("$program")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  launch=(xvfb-run -a -s "-screen 0 1280x800x24" "$program")
fi
if [ "$local_services" = 0 ]; then
  exec "${launch[@]}" "${args[@]}"
fi

# The stand-ins print one line of JSON with their addresses, then serve until
# they are stopped.
work="$(mktemp -d)"
trap 'kill "$services" 2>/dev/null || true; wait "$services" 2>/dev/null || true; rm -rf "$work"' EXIT
node "$root/scripts/local_services.mjs" >"$work/out" 2>"$work/err" &
services=$!
for _ in $(seq 1 300); do
  [ -s "$work/out" ] && break
  kill -0 "$services" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
info="$(head -n 1 "$work/out")"
field() { node -e 'process.stdout.write(String(JSON.parse(process.argv[1])[process.argv[2]]))' "$info" "$1"; }
identity="$(field identity)"
api="$(field api)"
cat <<MSG
Local stand-ins, not the real services (everything stays on this machine):
  identity service (sign-in page: give any name)  $identity
  cloud API with the tool library                 $api
Use your own agent login ("Bring Your Own Key"); the stand-ins issue no model tokens.
MSG
export COGNITO_DOMAIN="$identity" API_BASE_URL="$api"
"${launch[@]}" "${args[@]}"
