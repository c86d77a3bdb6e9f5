#!/usr/bin/env bash
# Prints the address at which other machines on the LAN reach this one: the first IPv4 address of
# the interface that the default route leaves by (the route's own source address when it names
# one), or 127.0.0.1 when there is no default route. Reads the routing table only; sends nothing.
set -euo pipefail
# The calls below hide their errors, and bash's word that the command is missing with them.
if ! command -v ip >/dev/null 2>&1; then
  echo "lan_address.sh: the command \"ip\" is missing (Debian package iproute2), so the routing table cannot be read" >&2
  exit 127
fi
route=$(ip -4 route show default 2>/dev/null | head -n 1)
device=$(sed -n 's/.* dev \([^ ]*\).*/\1/p' <<<"$route")
source=$(sed -n 's/.* src \([0-9.]*\).*/\1/p' <<<"$route")
if [ -z "$source" ] && [ -n "$device" ]; then
  source=$(ip -4 -o addr show dev "$device" scope global 2>/dev/null |
           sed -n 's/.* inet \([0-9.]*\)\/.*/\1/p' | head -n 1)
fi
echo "${source:-127.0.0.1}"
