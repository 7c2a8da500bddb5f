#!/bin/sh
# avahi-in-netns.sh NETNS [avahi-daemon args...]: avahi-daemon inside a network namespace, with a
# /run/avahi-daemon of its own (the daemon keeps its pid file at one path in every namespace, so
# daemons of runs beside each other would otherwise take one another for already running).
ns=$1
shift
mkdir -p /run/avahi-daemon || exit 1
exec ip netns exec "$ns" unshare --mount --propagation private \
  sh -c 'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot "$@"' avahi-daemon "$@"
