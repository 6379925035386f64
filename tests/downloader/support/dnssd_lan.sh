#!/usr/bin/env bash
# A local network with its own DNS-SD daemon, for the local-discovery tests:
#   dnssd_lan.sh DIR
# Run by a test program (under netns-run) that has made a mount namespace of its own, so the
# mounts below reach that program and nothing else: tmpfs over the system bus's and the mDNS
# daemon's run folders, an nsswitch.conf that resolves ".local" names through the daemon, a veth
# pair with both ends here, a system bus and avahi-daemon with its configuration in DIR, bound to
# one end with IPv6 off. Prints "ready" once the daemon answers, then runs until its standard
# input closes (or SIGTERM), and stops the daemons by their process ids.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: dnssd_lan.sh DIR" >&2; exit 2; }
dir=$1

# In the namespace of the PID namespace's first process (netns-run's shell, or the machine's
# init) these mounts would cover the run folders of everything else: refuse.
if [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ]]; then
  echo "dnssd_lan.sh: needs a mount namespace of the calling test's own" >&2
  exit 2
fi

unset DBUS_SYSTEM_BUS_ADDRESS
export AVAHI_COMPAT_NOWARN=1

# The daemon's run folder may not exist on a machine where it never ran: an empty folder is left
# behind as the mount point.
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon

sed -e 's/^hosts:.*/hosts: files mdns4_minimal [NOTFOUND=return] dns/' /etc/nsswitch.conf >"$dir/nsswitch.conf"
grep -q '^hosts:' "$dir/nsswitch.conf" || echo 'hosts: files mdns4_minimal [NOTFOUND=return] dns' >>"$dir/nsswitch.conf"
# An earlier run in the same program left its copy, now deleted, bound here.
while mountpoint -q /etc/nsswitch.conf; do umount /etc/nsswitch.conf; done
mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf

# A test run before this one in the same program leaves its link behind.
ip link del vldn0 2>/dev/null || true
ip link add vldn0 type veth peer name vldn1
ip addr add 10.78.0.1/24 dev vldn0
ip addr add 10.78.0.2/24 dev vldn1
ip link set vldn0 multicast on up
ip link set vldn1 multicast on up

cat >"$dir/avahi-daemon.conf" <<'EOF'
[server]
host-name=vldn-lan
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=vldn0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
[rlimits]
EOF

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop; exit 0' TERM INT
trap stop EXIT

dbus-daemon --system --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
avahi-daemon -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$dir/avahi.log" 2>&1 &
pids+=($!)
# The daemon answers once it has claimed its host name on the link.
for _ in $(seq 200); do
  if grep -q 'Server startup complete' "$dir/avahi.log" && [[ -S /run/avahi-daemon/socket ]]; then
    echo ready
    break
  fi
  sleep 0.1
done
grep -q 'Server startup complete' "$dir/avahi.log" || { echo "avahi-daemon did not start" >&2; cat "$dir/avahi.log" >&2; exit 1; }
# The daemons run until the test closes our input.
while read -r _; do :; done
