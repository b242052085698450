#!/bin/sh
# Runs a command as root of its own user, network and mount namespaces, so
# the feed transport's real resolver path can be driven with chosen answers
# and nothing can leave the machine: loopback is the only interface, with a
# public and a private test address added to it, and /etc/resolv.conf,
# /etc/nsswitch.conf and /etc/hosts are replaced (in this mount namespace
# only) by files that send every name lookup to a dnsmasq on 127.0.0.1.
# dnsmasq answers from the hosts file named by OSTREL_DNS_RIG_NAMES, which
# the command writes; SIGHUP to OSTREL_DNS_RIG_PID reloads it, and every
# query is logged to OSTREL_DNS_RIG_LOG. Exits 77 (skipped) when dnsmasq or
# unprivileged namespaces are not available.
set -eu

public_address=45.77.0.10
private_address=10.20.30.40

if [ -z "${OSTREL_DNS_RIG:-}" ]; then
  if [ ! -x /usr/sbin/dnsmasq ]; then
    echo "with_dns_rig: skipped: /usr/sbin/dnsmasq is not installed (package dnsmasq-base)" >&2
    exit 77
  fi
  if ! unshare -r -n -m true 2>/dev/null; then
    echo "with_dns_rig: skipped: unprivileged user, network and mount namespaces are not available" >&2
    exit 77
  fi
  OSTREL_DNS_RIG=1 exec unshare -r -n -m -- "$0" "$@"
fi

scratch=$(mktemp -d /tmp/ostrel-dns-rig-XXXXXX)
dnsmasq_pid=""
cleanup() {
  if [ -n "$dnsmasq_pid" ]; then kill "$dnsmasq_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT INT TERM

ip link set lo up
ip addr add "$public_address/32" dev lo
ip addr add "$private_address/32" dev lo

printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:2\n' >"$scratch/resolv.conf"
printf 'hosts: files dns\n' >"$scratch/nsswitch.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$scratch/hosts"
printf '127.0.0.1 rig-ready.test\n' >"$scratch/ready"
: >"$scratch/names"
mount --bind "$scratch/resolv.conf" /etc/resolv.conf
mount --bind "$scratch/nsswitch.conf" /etc/nsswitch.conf
mount --bind "$scratch/hosts" /etc/hosts

# --no-daemon also keeps dnsmasq from changing user and groups, which a
# namespace with one mapped id does not allow.
/usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --addn-hosts="$scratch/ready" --addn-hosts="$scratch/names" --local-ttl=0 --log-queries \
  --log-facility="$scratch/queries.log" --pid-file="$scratch/dnsmasq.pid" 2>/dev/null &
dnsmasq_pid=$!

tries=0
until getent hosts rig-ready.test >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -ge 1200 ]; then
    echo "with_dns_rig: dnsmasq did not answer" >&2
    exit 1
  fi
  sleep 0.05
done

export OSTREL_DNS_RIG_NAMES="$scratch/names" OSTREL_DNS_RIG_PID="$dnsmasq_pid"
export OSTREL_DNS_RIG_LOG="$scratch/queries.log"
export OSTREL_DNS_RIG_PUBLIC="$public_address" OSTREL_DNS_RIG_PRIVATE="$private_address"
export OSTREL_DNS_RIG_SCRATCH="$scratch"
status=0
"$@" || status=$?
exit "$status"
