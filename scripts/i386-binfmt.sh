#!/usr/bin/env bash
# Lets the kernel run i386 ELF executables through qemu-i386, for hosts whose
# kernel refuses them ("Exec format error") although qemu-user is installed.
#
#   scripts/i386-binfmt.sh on [<executable> [args...]]
#       Does nothing when <executable> with args (default: -V) already runs.
#       Otherwise mounts binfmt_misc when it is not mounted and registers
#       qemu-i386 for i386 ELF executables under the name "zorv-i386", with
#       the F flag: the kernel opens the emulator once, at registration, so
#       the handler also works inside other mount namespaces and for users
#       who cannot see /usr/bin. Then runs <executable> again and fails,
#       with the reason, when it still does not start.
#   scripts/i386-binfmt.sh off
#       Removes the "zorv-i386" registration, when there is one. Other
#       registrations are left alone.
# Prints "binfmt: native", "binfmt: registered" or "binfmt: already
# registered" on success. Needs root for the mount and the registration.
set -euo pipefail

name=zorv-i386
qemu=/usr/bin/qemu-i386
dir=/proc/sys/fs/binfmt_misc
# Magic and mask of an i386 ELF executable (32-bit, little-endian, ET_EXEC or
# ET_DYN, EM_386), as binfmt_misc decodes the \x escapes itself.
rule=":$name:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x03\\x00:\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$qemu:F"

fail() { echo "binfmt: $*" >&2; exit 1; }

runs() { "$@" > /dev/null 2>&1; }

case "${1:-}" in
  on)
    shift
    probe=("$@")
    if ((${#probe[@]} == 1)); then probe+=(-V); fi
    if ((${#probe[@]})) && runs "${probe[@]}"; then
      echo "binfmt: native"
      exit 0
    fi
    [ -x "$qemu" ] || fail "cannot run i386 executables: $qemu is missing (bash scripts/setup.sh i386 installs qemu-user)"
    if [ ! -e "$dir/register" ]; then
      mount -t binfmt_misc binfmt_misc "$dir" 2> /dev/null ||
        fail "cannot run i386 executables: the kernel refuses them and binfmt_misc cannot be mounted at $dir (needs root)"
    fi
    state=registered
    if [ -e "$dir/$name" ]; then
      state="already registered"
      # A registration of that name that was switched off is switched on again.
      grep -qx enabled "$dir/$name" || echo 1 > "$dir/$name" ||
        fail "cannot run i386 executables: cannot enable $dir/$name"
    else
      printf '%s' "$rule" > "$dir/register" 2> /dev/null ||
        fail "cannot run i386 executables: the kernel refuses them and registering qemu-i386 in $dir failed (needs root)"
    fi
    if ((${#probe[@]})) && ! runs "${probe[@]}"; then
      fail "cannot run i386 executables: ${probe[*]} fails even with qemu-i386 $state"
    fi
    echo "binfmt: $state"
    ;;
  off)
    if [ -e "$dir/$name" ]; then
      echo -1 > "$dir/$name" || fail "cannot remove $dir/$name"
      echo "binfmt: removed"
    fi
    ;;
  *)
    echo "usage: $0 on [<i386 executable> [args...]] | off" >&2
    exit 2
    ;;
esac
