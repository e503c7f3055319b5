#!/bin/sh
# Installs the Debian packages listed in scripts/packages.txt that are missing.
# Safe to run repeatedly; needs root (or sudo) only when something is missing.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
missing=""
for pkg in $(grep -v '^#' "$HERE/packages.txt" | sed 's/#.*//' | tr -s ' \n' '\n'); do
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0
echo "setup: installing$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
