#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPORT_LIST
# Fails unless the library's dynamic symbol table defines exactly the
# functions of the list and nothing else (no version symbol either), its
# symbols carry no version, it requires no version of the platform
# libraries, and it has no dynamic initialiser.
set -eu
library=$1
list=$2
defined=$(nm -D --defined-only "$library")
actual=$(printf '%s\n' "$defined" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
expected=$(sort -u "$list")
if [ "$actual" != "$expected" ]; then
  echo "defined dynamic symbols differ from the list (< list, > library):"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/qor_expected.$$"
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/qor_actual.$$"
  diff "${TMPDIR:-/tmp}/qor_expected.$$" "${TMPDIR:-/tmp}/qor_actual.$$" || true
  rm -f "${TMPDIR:-/tmp}/qor_expected.$$" "${TMPDIR:-/tmp}/qor_actual.$$"
  exit 1
fi
others=$(printf '%s\n' "$defined" | awk '$2 !~ /^[TtWi]$/ {print}')
if [ -n "$others" ]; then
  echo "the library exports more than functions:"
  echo "$others"
  exit 1
fi
if printf '%s\n' "$defined" | awk '{print $NF}' | grep -q '@'; then
  echo "the library's symbols carry versions:"
  printf '%s\n' "$defined" | grep '@' | head
  exit 1
fi
versions=$(readelf -V "$library")
if printf '%s\n' "$versions" | grep -q "Version definition section"; then
  echo "the library defines symbol versions (a platform without them could not load it):"
  printf '%s\n' "$versions" | sed -n '/Version definition/,/^$/p'
  exit 1
fi
if printf '%s\n' "$versions" | grep -Eq 'File: lib(evx|zavclient)\.so'; then
  echo "the library requires a symbol version of a platform library:"
  printf '%s\n' "$versions" | sed -n '/Version needs/,/^$/p'
  exit 1
fi
if nm -C "$library" | grep -q '_GLOBAL__sub_I'; then
  echo "the library has a dynamic initialiser:"
  nm -C "$library" | grep '_GLOBAL__sub_I'
  exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exported functions, as listed, unversioned; no version required of the platform; no dynamic initialiser"
