#!/usr/bin/env bash
# The Debian package in a clean Debian root (debootstrap, then chroot): installs with its
# dependencies, puts every file where it belongs with the right owner and mode, enables the unit
# without a running systemd, keeps the administrator's settings on upgrade, leaves the state on
# removal and removes it on purge. Also: lintian without errors, and systemd-analyze verify.
#   tests/package/deb_test.sh PACKAGE.deb
# Needs root (debootstrap, chroot) and a Debian mirror.
set -euo pipefail

deb=$(realpath "$1")
root=${DEB_TEST_ROOT:-$(realpath "$(dirname "$0")/../..")/build/deb-test-root}
mirror=${DEB_TEST_MIRROR:-http://deb.debian.org/debian}
# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
stat_of() { in_root stat -c '%a %U:%G' "$1"; }

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb"

# A clean root, made once and kept beside the package (a fresh one per run: remove it).
if [[ ! -x "$root/usr/bin/apt-get" ]]; then
  echo "== debootstrap into $root"
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || {
    tail -20 "$root.log" >&2
    exit 1
  }
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  in_root apt-get update -qq
  # systemd's unit directories (not running: the chroot has no init), for the unit's verification.
  in_root apt-get install -y -qq --no-install-recommends systemd >/dev/null
fi
# What an earlier run left.
in_root dpkg -P agent >/dev/null 2>&1 || true
in_root sh -c 'userdel agent 2>/dev/null; groupdel agent 2>/dev/null; rm -rf /var/lib/agent' || true

cp "$deb" "$root/tmp/agent.deb"
echo "== install"
in_root apt-get install -y -qq --no-install-recommends /tmp/agent.deb >/dev/null
check "the agent runs" in_root /usr/bin/agent --version
check "binary mode and owner" test "$(stat_of /usr/bin/agent)" = "755 root:root"
check "binary is stripped" sh -c "! readelf -S '$root/usr/bin/agent' | grep -q '\.symtab'"
check "settings file 0640 root:agent" test "$(stat_of /etc/default/agent)" = "640 root:agent"
check "state directory 0700 agent:agent" test "$(stat_of /var/lib/agent)" = "700 agent:agent"
check "unit file" test "$(stat_of /lib/systemd/system/agent.service)" = "644 root:root"
check "a system user without a login shell" \
  sh -c "in_uid=\$(chroot '$root' id -u agent) && [ \"\$in_uid\" -lt 1000 ] &&
         chroot '$root' getent passwd agent | grep -q ':/usr/sbin/nologin\$'"
check "enabled for the next boot" test -L "$root/etc/systemd/system/multi-user.target.wants/agent.service"
check "the unit runs the agent as its user" grep -q '^User=agent$' "$root/lib/systemd/system/agent.service"
check "licences" grep -q '^License: Apache-2.0' "$root/usr/share/doc/agent/copyright"
check "systemd-analyze verify" systemd-analyze --man=no --root="$root" verify /lib/systemd/system/agent.service
check "the agent user can run it" in_root setpriv --reuid=agent --regid=agent --init-groups /usr/bin/agent --version

echo "== upgrade (reinstall) keeps the administrator's settings"
echo "AGENT_PROXY_URL=http://user:secret@proxy.test:3128" >>"$root/etc/default/agent"
in_root apt-get install -y -qq --reinstall -o Dpkg::Options::=--force-confold /tmp/agent.deb >/dev/null
check "settings kept" grep -q '^AGENT_PROXY_URL=' "$root/etc/default/agent"
check "settings still 0640 root:agent" test "$(stat_of /etc/default/agent)" = "640 root:agent"
touch "$root/var/lib/agent/credentials.json"

echo "== remove"
in_root dpkg -r agent >/dev/null
check "binary gone" test ! -e "$root/usr/bin/agent"
check "settings kept on removal" test -e "$root/etc/default/agent"
check "credentials kept on removal" test -e "$root/var/lib/agent/credentials.json"

echo "== purge"
in_root dpkg -P agent >/dev/null
check "settings gone" test ! -e "$root/etc/default/agent"
check "state gone" test ! -e "$root/var/lib/agent"
check "no longer enabled" test ! -e "$root/etc/systemd/system/multi-user.target.wants/agent.service"
check "nothing of the package left" sh -c "! chroot '$root' dpkg -s agent >/dev/null 2>&1"

finish deb_test
