#!/bin/sh
# Usage: check_unversioned.sh LIBRARY...
# Fails when a platform stand-in defines symbol versions: the contract names
# none, so a client linked against a versioned stand-in would require a
# version that another implementation of the platform does not have.
set -eu
for library in "$@"; do
  if readelf -V "$library" | grep -q "Version definition section"; then
    echo "$library defines symbol versions:"
    readelf -V "$library" | sed -n '/Version definition/,/^$/p'
    exit 1
  fi
  if nm -D --defined-only "$library" | awk '{print $NF}' | grep -q '@'; then
    echo "$library has versioned symbols"
    exit 1
  fi
done
echo "$# platform libraries, unversioned"
