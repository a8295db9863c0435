#!/usr/bin/env bash
# Makes a release for the update host: the update package (a gzip'd tar of the
# installed application folder), its Minisign signature, whose trusted comment
# names the version, and the manifest latest.json that points at it.
#
# usage: scripts/release.sh --key SECRET_KEY --base-url URL [--out DIR] [--notes TEXT] [--no-build]
#          --key FILE      the Minisign secret key that signs the package
#          --base-url URL  where the update host serves the package (https://...)
#          --out DIR       where to write the package, its .minisig and latest.json (default release/)
#          --notes TEXT    the release notes in latest.json
#          --no-build      release the build in $BUILD_DIR (default build/) as it is
#        scripts/release.sh --new-key FILE [--no-password]
#          makes a key pair: FILE (secret) and FILE.pub, and prints the build
#          setting that gives a build the public key, so that it installs the
#          releases signed with FILE.
#
# A build installs only releases signed by the key it was built with: build the
# released application with -DCORVANTA_UPDATER_PUBKEY=... (and
# -DCORVANTA_UPDATER_ENDPOINT=<URL>/latest.json) so that it takes the next one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
key="" base_url="" out="release" notes="" build=1 new_key="" password=1
need() { [[ $2 -ge 2 ]] || { echo "$1 needs a value" >&2; exit 2; }; }
while [[ $# -gt 0 ]]; do
  case "$1" in
    --key) need "$1" $#; key="$2"; shift 2 ;;
    --base-url) need "$1" $#; base_url="$2"; shift 2 ;;
    --out) need "$1" $#; out="$2"; shift 2 ;;
    --notes) need "$1" $#; notes="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --new-key) need "$1" $#; new_key="$2"; shift 2 ;;
    --no-password) password=0; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
command -v minisign >/dev/null 2>&1 || { echo "minisign is not installed (Debian package minisign)" >&2; exit 1; }

# The packaged form of a public key: the base64 of the whole key file.
pubkey_setting() { printf -- '-DCORVANTA_UPDATER_PUBKEY=%s\n' "$(base64 -w0 < "$1")"; }

if [[ -n "$new_key" ]]; then
  if [[ -e "$new_key" || -e "$new_key.pub" ]]; then
    echo "$new_key or $new_key.pub exists already; not replacing a key" >&2
    exit 1
  fi
  args=(-G -p "$new_key.pub" -s "$new_key")
  [[ $password -eq 1 ]] || args+=(-W)
  minisign "${args[@]}" >/dev/null
  chmod 600 -- "$new_key"
  echo "Made $new_key (keep it secret) and $new_key.pub. Build with:"
  pubkey_setting "$new_key.pub"
  exit 0
fi

[[ -n "$key" ]] || { echo "--key is required (see --help)" >&2; exit 2; }
[[ -f "$key" ]] || { echo "no key file $key" >&2; exit 1; }
[[ -n "$base_url" ]] || { echo "--base-url is required (see --help)" >&2; exit 2; }
build_dir="${BUILD_DIR:-build}"
[[ "$build_dir" = /* ]] || build_dir="$root/$build_dir"

if [[ $build -eq 1 ]]; then
  BUILD_DIR="$build_dir" bash "$root/scripts/build.sh"
fi
conf="$build_dir/generated/corvanta.conf.json"
[[ -x "$build_dir/corvanta" && -f "$conf" ]] || { echo "no build in $build_dir (run scripts/build.sh)" >&2; exit 1; }
version="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$conf")"
# The updater's platform entry names: linux-x86_64, linux-aarch64.
target="linux-$(uname -m)"
name="corvanta-$version-$target.tar.gz"

staging="$(mktemp -d)"
trap 'rm -rf -- "$staging"' EXIT
cmake --install "$build_dir" --prefix "$staging/prefix" >/dev/null
mkdir -p -- "$out"
tar --create --gzip --owner=0 --group=0 --numeric-owner --file="$out/$name" --directory="$staging/prefix/lib/corvanta" .
# The updater installs a package only when the signed version is the offered one.
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "version:$version target:$target file:$name" >/dev/null

python3 - "$out/latest.json" "$version" "$notes" "$target" "${base_url%/}/$name" "$out/$name.minisig" <<'PY'
import datetime, json, sys
path, version, notes, target, url, sig = sys.argv[1:]
with open(sig, encoding="utf-8") as f:
    signature = f.read()
manifest = {
    "version": version,
    "notes": notes,
    "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {target: {"url": url, "signature": signature}},
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "Release $version for $target in $out: $name, $name.minisig, latest.json"
echo "Serve $name at ${base_url%/}/$name and latest.json at the build's update endpoint."
