#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPORT_LIST
# Fails unless the library's dynamic symbol table defines exactly the
# functions of the list, and the library has no dynamic initialiser.
set -eu
library=$1
list=$2
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWi]$/ || $2 == "T" {print $3}' | sed 's/@.*//' | sort -u)
expected=$(sort -u "$list")
if [ "$actual" != "$expected" ]; then
  echo "exported functions differ from the list (< list, > library):"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/qor_expected.$$"
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/qor_actual.$$"
  diff "${TMPDIR:-/tmp}/qor_expected.$$" "${TMPDIR:-/tmp}/qor_actual.$$" || true
  rm -f "${TMPDIR:-/tmp}/qor_expected.$$" "${TMPDIR:-/tmp}/qor_actual.$$"
  exit 1
fi
others=$(nm -D --defined-only "$library" | awk '$2 !~ /^[TtWi]$/ && $3 !~ /^QOR_CLIENT_/ {print}')
if [ -n "$others" ]; then
  echo "the library exports more than functions:"
  echo "$others"
  exit 1
fi
if nm -C "$library" | grep -q '_GLOBAL__sub_I'; then
  echo "the library has a dynamic initialiser:"
  nm -C "$library" | grep '_GLOBAL__sub_I'
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported functions, as listed; no dynamic initialiser"
