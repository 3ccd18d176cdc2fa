#!/usr/bin/env bash
# The man page made from the tool's help: a section for every command the help lists, and no line
# wider than 80 columns once rendered.
#   man_page_test.sh QUORVEL PAGE
set -euo pipefail
tool=$1 page=$2
[ -f "$page" ] || { echo "FAIL: no man page at $page (help2man missing at build time?)"; exit 1; }
command -v groff >/dev/null || { echo "FAIL: groff is needed to render the page (groff-base)"; exit 1; }
status=0
for name in $("$tool" --help | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z]*\) .*/\1/p'); do
  grep -qx "\.SS $name" "$page" || { echo "FAIL: the man page has no section for $name"; status=1; }
done
wide=$(groff -man -Tascii -rLL=80n -P-cbou "$page" 2>/dev/null | awk 'length > 80')
[ -z "$wide" ] || { echo "FAIL: lines wider than 80 columns:"; echo "$wide"; status=1; }
exit $status
