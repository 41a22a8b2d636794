#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# One imgslim job split into N parts run by GNU parallel on the hosts given
# (ssh logins, ":" for this machine). INPUT and OUTPUT must be the same paths
# on every host (a shared mount); the parts together write what one run
# would. Usage:
#   parallel-ssh.sh INPUT OUTPUT N [HOSTS] [-- IMGSLIM-OPTIONS...]
#   parallel-ssh.sh /srv/photos /srv/site 6 alpha,beta,: -- --format webp -q 75
set -euo pipefail
input=$1 output=$2 parts=$3
hosts=${4:-:}
shift $(($# < 4 ? $# : 4))
[[ ${1-} == -- ]] && shift
imgslim=${IMGSLIM:-imgslim}
# One part per job slot; a failed part fails the whole, and parallel says which.
# {} is the part number, 1 to N.
parallel --halt now,fail=1 --jobs 1 --sshlogin "$hosts" \
  "$(printf '%q ' "$imgslim" "$input" -r -f -o "$output" "$@")" --shard {}/"$parts" \
  ::: $(seq 1 "$parts")
