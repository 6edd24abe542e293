#!/bin/sh
# A private systemd user manager for a test, on a machine that may have no systemd of its own
# (run as root). The manager gets a cgroup of its own below the test's, and its own mount and
# cgroup namespaces, where /run/systemd/system exists (the mark of a machine booted with
# systemd that the manager looks for), with the inaccessible nodes that PID 1 makes there at
# boot (the sandbox of a unit mounts them over what it hides), and /sys/fs/cgroup is a cgroup2
# tree whose root is that cgroup: it manages its own processes and nobody else's. Nothing
# outside changes but the new cgroup, which the test removes.
# Usage: user-manager.sh CGROUP_DIR SYSTEMD   (HOME and XDG_RUNTIME_DIR are the test's)
set -eu
mkdir "$1"
echo $$ >"$1/cgroup.procs"
exec unshare --mount --cgroup --propagation private /bin/sh -eu -c '
  if [ ! -d /run/systemd/system ]; then
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    mkdir /run/systemd/system
    mkdir -m 0755 /run/systemd/inaccessible
    cd /run/systemd/inaccessible
    touch reg && mkdir dir && mkfifo fifo && mknod chr c 0 0 && mknod blk b 0 0
    chmod 0000 reg dir fifo chr blk
    cd /
  fi
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
  exec "$0" --user' "$2"
