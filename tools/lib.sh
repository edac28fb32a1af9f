# shellcheck shell=bash
# Helpers shared by the scripts in tools/; sourced, not run:
#
#   tool_name=check-router    # the prefix of the script's messages
#   . "$(dirname "$0")/lib.sh"
#
# Settings, each kept when the script sets it before sourcing:
#   tool_name  the prefix of every message (default: the script's file name)
#   say_fd     the descriptor that say writes to (default 1, standard output)
#   step_done  the word that step prints when a step has finished
#              (default "ok")
#
# Besides these settings and the functions below it defines nothing, and it
# changes no shell option: the script sets its own (set -euo pipefail).

: "${tool_name:=$(basename "$0")}"
: "${say_fd:=1}"
: "${step_done:=ok}"

# --- messages -------------------------------------------------------------------

# Prints "<tool_name>: <arguments>" to say_fd.
say() { echo "$tool_name: $*" >&"$say_fd"; }

# Prints "<tool_name>: FAILED: <arguments>" to standard error and exits
# with status 1.
fail() { say "FAILED: $*" >&2; exit 1; }

# step NAME COMMAND [ARG ...]: runs the command as the named step, saying
# when it starts and, once it has finished, how long it took. A failing
# command ends the script (under set -e) before the second line.
step() {
  local name=$1
  shift
  local start end
  start=$(date +%s%N)
  say "$name ..."
  "$@"
  end=$(date +%s%N)
  say "$name: $step_done ($(( (end - start) / 1000000 )) ms)"
}

# --- Debian packages --------------------------------------------------------------

# The ones of the Debian packages "$@" that are not installed, one a line,
# in the order given. A name may carry an architecture (libc6:mips).
missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
  return 0
}

# Installs the ones of the Debian packages "$@" that are not installed, in
# one apt-get run whose output is shown; when that fails, refreshes the
# package lists and runs it once more (a failure then ends the script under
# set -e). Does nothing when all are installed: safe to run again. Without
# root, when some are missing, names them and the command that installs
# them, on standard error, and exits with status 1.
install_missing() {
  local missing=()
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi

  if [ "$(id -u)" -ne 0 ]; then
    say "these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi

  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# --- clang --------------------------------------------------------------------------

# The flags that clang++-VERSION needs, beyond -std, to compile this tree's
# C++23 against Debian 12's standard library (libstdc++ 12), printed on
# one line: libstdc++ 12 offers std::expected only when __cpp_concepts is
# at least 202002L; clang 16 implements what that level stands for
# (conditionally trivial special members) but still reports 201907L, so
# the level is stated when the compiler does not state it itself.
clang_libstdcxx_flags() {
  local level
  level=$("clang++-$1" -std=c++2b -dM -E -x c++ /dev/null |
    sed -n 's/^#define __cpp_concepts \([0-9]*\)L$/\1/p')
  if [ -z "$level" ] || [ "$level" -lt 202002 ]; then
    echo "-U__cpp_concepts -D__cpp_concepts=202002L"
  fi
}
