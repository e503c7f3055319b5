#!/bin/sh
# cpus.sh: how many CPUs this process can actually use: the affinity count (nproc), capped by a
# CPU quota of its control group or any group above it. A container may show every core of its
# host while its quota lets it use two; running a job per shown core there starves every job.
set -u
count=$(nproc 2>/dev/null || echo 2)

# cap QUOTA PERIOD: lowers count to QUOTA/PERIOD CPUs, rounded up ("max" or -1: no quota).
cap() {
  case $1 in max|-1|'') return ;; esac
  [ "$2" -gt 0 ] 2>/dev/null || return
  n=$(( ($1 + $2 - 1) / $2 ))
  [ "$n" -lt 1 ] && n=1
  [ "$n" -lt "$count" ] && count=$n
}

# walk BASE PATH FILE...: every group from PATH up to the root of the hierarchy at BASE.
walk() {
  base=$1 path=$2; shift 2
  while :; do
    dir="$base$path"
    if [ $# -eq 1 ] && [ -r "$dir/$1" ]; then
      read -r quota period <"$dir/$1" && cap "$quota" "$period"
    elif [ $# -eq 2 ] && [ -r "$dir/$1" ] && [ -r "$dir/$2" ]; then
      cap "$(cat "$dir/$1")" "$(cat "$dir/$2")"
    fi
    [ -z "$path" ] || [ "$path" = / ] && break
    path=${path%/*}
  done
}

if [ -r /proc/self/cgroup ]; then
  while IFS=: read -r _ controllers path; do
    case ",$controllers," in
      ,,) walk /sys/fs/cgroup "$path" cpu.max
          walk /sys/fs/cgroup/unified "$path" cpu.max ;;
      *,cpu,*) for base in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct /sys/fs/cgroup/cpuacct,cpu; do
                 walk "$base" "$path" cpu.cfs_quota_us cpu.cfs_period_us
               done ;;
    esac
  done </proc/self/cgroup
fi
echo "$count"
