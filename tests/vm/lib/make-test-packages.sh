#!/usr/bin/env bash
# Builds the test packages with the package tool: "system" (bash, a file-system check stand-in and
# a post-installation script that leaves evidence), and a few more with dependencies:
#   ppp -> system, dhcp -> system, firewall -> system, vpn -> ppp, webadmin -> dhcp, firewall.
#
#   tests/vm/lib/make-test-packages.sh [--qpk PATH] OUTDIR [PACKAGE...]
# Each package is one function below (pkg_<name> STAGEDIR): add files to STAGEDIR and echo
# "VERSION|DEPENDS|DESCRIPTION". Every package also carries /usr/share/testpkg/<name>, holding
# "<name>-<version>", so a test can tell which packages reached a disk.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
qpk=${BUILD_DIR:-$here/../../../build}/qpk
if [ "${1:-}" = "--qpk" ]; then qpk=$2; shift 2; fi
[ $# -ge 1 ] || { echo "usage: $0 [--qpk PATH] OUTDIR [PACKAGE...]" >&2; exit 2; }
out=$1; shift
[ -x "$qpk" ] || { echo "make-test-packages: no package tool at $qpk" >&2; exit 1; }

# Copies a program and the libraries it loads into a package tree.
add_binary() {
  local stage=$1 src=$2 dst=$3 lib
  install -D -m 0755 "$src" "$stage$dst"
  for lib in $(ldd "$src" 2>/dev/null | grep -o '/[^ ]*' | sort -u); do
    [ -e "$stage$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$stage$lib"
  done
}

pkg_system() {
  local s=$1
  add_binary "$s" /bin/bash /bin/bash
  mkdir -p "$s/etc/rc.d" "$s/sbin" "$s/var/log" "$s/tmp"
  chmod 1777 "$s/tmp"
  cat >"$s/etc/rc.d/rc.postinstall" <<'SCRIPT'
#!/bin/bash
# Runs once, inside the freshly installed system, at the end of the installation.
{
  echo "postinstall ran"
  echo "bash $BASH_VERSION"
  [ -f /CDINSTALL ] && echo "CDINSTALL present"
  [ -f /autorun.scr ] && echo "autorun.scr present"
  for f in /var/pdb/*; do [ -e "$f" ] && echo "record ${f##*/}"; done
} >/var/log/postinstall.done
exit 0
SCRIPT
  chmod 0755 "$s/etc/rc.d/rc.postinstall"
  cat >"$s/sbin/fsck" <<'SCRIPT'
#!/bin/bash
# The test system has no file-system checker; the installer's final check finds nothing to do.
exit 0
SCRIPT
  chmod 0755 "$s/sbin/fsck"
  echo "Varnholt Router Software (test system)" >"$s/etc/issue"
  echo "1.0||Base system: shell, start-up scripts"
}

pkg_ppp() {
  local s=$1
  mkdir -p "$s/etc/ppp"
  printf 'noauth\npersist\n' >"$s/etc/ppp/options"
  chmod 0600 "$s/etc/ppp/options"
  echo "2.4|system|Dial-up and PPPoE links"
}

pkg_dhcp() {
  local s=$1
  mkdir -p "$s/etc"
  printf 'subnet 192.168.1.0 netmask 255.255.255.0 {\n  range 192.168.1.100 192.168.1.200;\n}\n' >"$s/etc/dhcpd.conf"
  echo "3.1|system|DHCP server for the local network"
}

pkg_firewall() {
  local s=$1
  mkdir -p "$s/etc/firewall"
  printf 'policy drop\nallow lan\n' >"$s/etc/firewall/rules"
  ln -s rules "$s/etc/firewall/rules.active"
  echo "1.2|system|Packet filter"
}

pkg_vpn() {
  local s=$1
  mkdir -p "$s/etc/vpn"
  head -c 20000 /dev/urandom >"$s/etc/vpn/key"
  chmod 0400 "$s/etc/vpn/key"
  echo "0.9|ppp|Tunnels over PPP links"
}

pkg_webadmin() {
  local s=$1
  mkdir -p "$s/srv/www"
  echo "<html><body>Router administration</body></html>" >"$s/srv/www/index.html"
  echo "1.0|dhcp,firewall|Web administration pages"
}

all="system ppp dhcp firewall vpn webadmin"
[ $# -gt 0 ] && all="$*"
mkdir -p "$out"
for name in $all; do
  declare -F "pkg_$name" >/dev/null || { echo "make-test-packages: no package '$name'" >&2; exit 1; }
  stage=$(mktemp -d /tmp/testpkg.XXXXXX)
  chmod 0755 "$stage"
  info=$("pkg_$name" "$stage")
  IFS='|' read -r version depends description <<<"$info"
  install -D -m 0644 /dev/null "$stage/usr/share/testpkg/$name"
  echo "$name-$version" >"$stage/usr/share/testpkg/$name"
  args=(build --root-owner --name "$name" --version "$version" --description "$description")
  [ -n "$depends" ] && args+=(--depends "$depends")
  if ! "$qpk" "${args[@]}" "$stage" "$out/$name-$version.qpk"; then
    rm -rf "$stage"
    echo "make-test-packages: qpk failed for $name" >&2
    exit 1
  fi
  rm -rf "$stage"
done
