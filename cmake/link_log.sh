#!/bin/sh
# Linker launcher of the static agent (ZORV_STATIC): runs the link command it
# is given and keeps the linker's messages in <output>.link.log, written only
# when the link succeeds, so scripts/build-i386.sh audits the messages of the
# link that made the executable even when a later build has nothing to relink.
out=
prev=
for arg in "$@"; do
  if [ "$prev" = -o ]; then out=$arg; fi
  prev=$arg
done
if [ -z "$out" ]; then
  exec "$@"
fi
log="$out.link.log"
rm -f "$log"
"$@" 2>"$log.tmp"
rc=$?
cat "$log.tmp" >&2
if [ "$rc" -eq 0 ]; then
  mv -f "$log.tmp" "$log"
else
  rm -f "$log.tmp"
fi
exit "$rc"
