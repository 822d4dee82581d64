#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# The installation and the Debian package of a built tree (packaging/CMakeLists.txt):
#  - `cmake --install BUILD --prefix /usr` into a DESTDIR puts exactly the files of the layout
#    below in their places, with their modes and no RPATH into the build;
#  - the desktop entry passes desktop-file-validate, the metainfo appstreamcli validate (the
#    file, and the installed tree with its desktop entry), and the desktop file, the icons and
#    the metainfo share one id; the icons have their sizes; the metainfo's newest release, the
#    changelog's and the manual page's version are the program's; the manual page renders
#    without a warning;
#  - the installed vintrel answers --version, and for the window it starts the installed
#    vintrel-window from libexec (on Qt's offscreen platform), which is still running a second
#    later;
#  - cpack makes vintrel_VERSION_ARCH.deb, whose contents are the same files, whose control
#    fields are filled (the dependencies by dpkg-shlibdeps), whose programs are stripped and whose
#    units and generator run /usr/bin/vintrel; lintian finds no error in it and no hardening tag
#    (its other findings are printed);
#  - the units pass systemd-analyze verify and keep their exposure (systemd-analyze security) at
#    most 2.5, where systemd-analyze is there; vintrel-measure.service with the drop-in that the
#    installed generator writes for a probes file of two devices.
#
#   packaging_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2

fail() {
  echo "packaging: $*" >&2
  exit 1
}
say() { echo "packaging: $*"; }
need() {
  command -v "$1" >/dev/null || fail "$1 is missing (./setup installs it: $2)"
}
need desktop-file-validate desktop-file-utils
need appstreamcli appstream
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need lintian lintian
need file file
need readelf binutils
need man man-db

id=io.github.vintrel.Vintrel
tmp=$(mktemp -d)
window_pid=
cleanup() {
  if [ -n "$window_pid" ]; then kill -9 "$window_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
root=$tmp/root

# Every file of the installation, relative to the prefix, with its mode.
expected_files() {
  cat <<EOF
755 bin/vintrel
755 libexec/vintrel/vintrel-window
644 libexec/vintrel/vintrel-http.so
644 lib/systemd/system/vintrel-measure@.service
644 lib/systemd/system/vintrel-measure.service
755 lib/systemd/system-generators/vintrel-probes-generator
644 share/applications/$id.desktop
644 share/metainfo/$id.metainfo.xml
644 share/icons/hicolor/scalable/apps/$id.svg
644 share/icons/hicolor/48x48/apps/$id.png
644 share/icons/hicolor/256x256/apps/$id.png
644 share/man/man1/vintrel.1.gz
644 share/doc/vintrel/copyright
644 share/doc/vintrel/changelog.gz
644 share/doc/vintrel/README.md
644 share/doc/vintrel/examples/vintrel-measure.env
644 share/doc/vintrel/examples/99-vintrel-probe.rules
644 share/doc/vintrel/examples/vintrel-alerts.yml
EOF
}

# --- The installation into a DESTDIR -------------------------------------------------------------
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
[ -z "$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)" ] || fail "files outside /usr: $(ls "$root")"
expected_files | sort -k2 >"$tmp/expected"
(cd "$root/usr" && find . \( -type f -o -type l \) -printf '%m %P\n') | sort -k2 >"$tmp/installed"
diff -u "$tmp/expected" "$tmp/installed" >&2 ||
  fail "the installation differs from the layout (- expected, + installed)"
say "install: $(wc -l <"$tmp/installed") files in their places"

for program in bin/vintrel libexec/vintrel/vintrel-window libexec/vintrel/vintrel-http.so; do
  file -b "$root/usr/$program" | grep -q '^ELF' || fail "$program is not an ELF program"
  if readelf -d "$root/usr/$program" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
    fail "$program keeps an RPATH into the build"
  fi
done

# --- Desktop entry, metainfo, icons, versions ----------------------------------------------------
desktop=$root/usr/share/applications/$id.desktop
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
desktop-file-validate "$desktop" || fail "desktop-file-validate failed"
appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate failed"; }
appstreamcli validate-tree --no-net "$root" >"$tmp/appstream.log" 2>&1 ||
  { cat "$tmp/appstream.log" >&2; fail "appstreamcli validate-tree failed"; }

entry() { sed -n "s/^$1=//p" "$desktop"; }
for key in Type Name GenericName Comment Exec Icon Categories; do
  [ -n "$(entry "$key")" ] || fail "the desktop entry has no $key"
done
[ "$(entry Terminal)" = false ] || fail "the desktop entry does not say Terminal=false"
[ "$(entry Icon)" = "$id" ] || fail "the desktop entry's icon is '$(entry Icon)', not $id"
exec_program=$(entry Exec | cut -d' ' -f1)
[ -x "$root/usr/bin/$exec_program" ] || fail "the desktop entry runs '$exec_program', not installed"
grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $id.desktop"
grep -q '<project_license>GPL-3.0-or-later</project_license>' "$metainfo" ||
  fail "the metainfo's project_license is not GPL-3.0-or-later"
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -1 | cut -d'"' -f2)
[ "$release" = "$version" ] || fail "the metainfo's newest release is '$release', not $version"
for size in 48 256; do
  file -b "$root/usr/share/icons/hicolor/${size}x$size/apps/$id.png" | grep -q "$size x $size" ||
    fail "the ${size}x$size icon is not $size x $size pixels"
done

changelog=$(gzip -dc "$root/usr/share/doc/vintrel/changelog.gz" | head -1)
[[ $changelog == "vintrel ($version) "* ]] || fail "the changelog begins '$changelog', not $version"
man_page=$root/usr/share/man/man1/vintrel.1.gz
gzip -dc "$man_page" | grep -q "^\.TH VINTREL 1 .*\"Vintrel $version\"" ||
  fail "the manual page does not say version $version"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" \
  >"$tmp/man.txt" 2>"$tmp/man.log" || { cat "$tmp/man.log" >&2; fail "man cannot render vintrel(1)"; }
[ ! -s "$tmp/man.log" ] || { cat "$tmp/man.log" >&2; fail "vintrel(1) renders with warnings"; }
for section in SYNOPSIS DESCRIPTION SIGNALS "EXIT STATUS" ENVIRONMENT FILES; do
  grep -q "^$section" "$tmp/man.txt" || fail "vintrel(1) has no $section section"
done
for subject in "vintrel measure" "vintrel fit" "vintrel chart" "vintrel probes" --mqtt \
  vintrel.conf vintrel-measure@ vintrel-measure.service vintrel-probes-generator; do
  grep -q -- "$subject" "$tmp/man.txt" || fail "vintrel(1) does not mention $subject"
done
say "desktop entry, metainfo, icons, changelog and manual page agree on $id and $version"

# --- The installed programs ----------------------------------------------------------------------
# A settings file of the user's must not change what is run here.
export XDG_CONFIG_HOME=$tmp/config HOME=$tmp/home
mkdir -p "$XDG_CONFIG_HOME" "$HOME"
answer=$("$root/usr/bin/vintrel" --version)
[ "$answer" = "vintrel $version" ] || fail "the installed vintrel --version says '$answer'"

# The window: vintrel must become the installed vintrel-window (the same process, by exec), found
# under libexec since none is beside it, and that must keep running.
window=$root/usr/libexec/vintrel/vintrel-window
QT_QPA_PLATFORM=offscreen "$root/usr/bin/vintrel" --com1 sim >"$tmp/window.log" 2>&1 &
window_pid=$!
started=
for _ in $(seq 100); do
  if [ "$(readlink "/proc/$window_pid/exe" 2>/dev/null)" = "$window" ]; then
    started=yes
    break
  fi
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.03
done
[ -n "$started" ] || { cat "$tmp/window.log" >&2; fail "vintrel did not become $window"; }
sleep 1
kill -0 "$window_pid" 2>/dev/null || { cat "$tmp/window.log" >&2; fail "the window ended at once"; }
kill -TERM "$window_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=
say "the installed vintrel answers --version and starts the installed window"

# --http: the installed vintrel loads the installed HTTP server module, found under libexec
# beside the window's, since none is beside it, and serves its metrics.
http_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$root/usr/bin/vintrel" measure --port sim:21,steady --every 0.2 --count 10 \
  --http "127.0.0.1:$http_port" >"$tmp/http.out" 2>"$tmp/http.err" &
http_pid=$!
metrics=$(python3 - "$http_port" <<'PY' || true
import sys, time, urllib.request
for _ in range(100):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=2) as answer:
            text = answer.read().decode()
            if "vintrel_temperature_celsius{" in text:
                print(text)
                break
    except OSError:
        pass
    time.sleep(0.05)
PY
)
kill -TERM "$http_pid" 2>/dev/null || true
wait "$http_pid" 2>/dev/null || true
grep -q "^vintrel_build_info{version=\"$version\"} 1$" <<<"$metrics" ||
  { cat "$tmp/http.err" >&2; fail "the installed vintrel did not serve --http: '$metrics'"; }
say "the installed vintrel loads the installed HTTP server module and serves /metrics"

# --- The Debian package --------------------------------------------------------------------------
arch=$(dpkg --print-architecture)
deb=$tmp/cpack/vintrel_${version}_$arch.deb
(cd "$build" && cpack -G DEB -B "$tmp/cpack") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$tmp/cpack")"

dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' |
  sort >"$tmp/packaged"
cut -d' ' -f2 "$tmp/installed" | sort | diff -u - "$tmp/packaged" >&2 ||
  fail "the package's files differ from the installation's (- installed, + packaged)"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = vintrel ] || fail "the package is named '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "the package's version is '$(field Version)'"
for name in Maintainer Homepage Section Priority Description; do
  [ -n "$(field "$name")" ] || fail "the package has no $name field"
done
# libcurl, which vintrel loads by name, named by the package itself; the HTTP server's module
# links no library of its own, so nothing brings cpp-httplib in.
for library in libqt6widgets6 libmosquitto1 libstdc++6 libc6 libcurl4; do
  field Depends | grep -q "$library" || fail "the package does not depend on $library: $(field Depends)"
done
! field Depends | grep -q libcpp-httplib || fail "the package depends on cpp-httplib: $(field Depends)"

dpkg-deb -x "$deb" "$tmp/unpacked"
for program in bin/vintrel libexec/vintrel/vintrel-window libexec/vintrel/vintrel-http.so; do
  file -b "$tmp/unpacked/usr/$program" | grep -q ', stripped' || fail "the packaged $program is not stripped"
done
unit=$tmp/unpacked/usr/lib/systemd/system/vintrel-measure@.service
grep -q '^ExecStart=/usr/bin/vintrel measure --port /dev/%I ' "$unit" ||
  fail "the packaged unit does not run /usr/bin/vintrel measure: $(grep ExecStart "$unit")"
unit=$tmp/unpacked/usr/lib/systemd/system/vintrel-measure.service
grep -q '^ExecStart=/usr/bin/vintrel measure --probes /etc/vintrel/probes.conf ' "$unit" ||
  fail "the packaged probes unit does not run /usr/bin/vintrel measure: $(grep ExecStart "$unit")"
for unit in vintrel-measure@.service vintrel-measure.service; do
  grep -q '^LimitNOFILE=8192$' "$tmp/unpacked/usr/lib/systemd/system/$unit" ||
    fail "the packaged $unit sets no LimitNOFILE for the HTTP server's connections"
done
generator=$tmp/unpacked/usr/lib/systemd/system-generators/vintrel-probes-generator
grep -q '^vintrel=${VINTREL_PROBES_BINARY:-/usr/bin/vintrel}$' "$generator" ||
  fail "the packaged generator does not run /usr/bin/vintrel: $(grep '^vintrel=' "$generator")"

# Lintian refuses to look at a package as root only with a warning; its error findings fail. Its
# info-level tags are shown too (--display-info), the hardening ones among them.
lintian --fail-on error --display-info "$deb" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian found errors"; }
findings=$(grep -v 'running with root privileges' "$tmp/lintian.log" || true)
# The programs are hardened (fortified calls, -z now): no hardening-* tag.
if grep -q 'hardening-' "$tmp/lintian.log"; then
  grep 'hardening-' "$tmp/lintian.log" >&2
  fail "lintian finds the programs not hardened"
fi
say "lintian: ${findings:-no findings}"
say "package: $(basename "$deb"), $(wc -l <"$tmp/packaged") files; Depends: $(field Depends)"

# --- The service's unit --------------------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # Checked as instance ttyUSB0, running the installed program (verify looks for it), and with
  # the installed manual page for its Documentation= line.
  mkdir -p "$tmp/units"
  check=$tmp/units/vintrel-measure@ttyUSB0.service
  sed "s|^ExecStart=/usr/bin/vintrel |ExecStart=$root/usr/bin/vintrel |" \
    "$root/usr/lib/systemd/system/vintrel-measure@.service" >"$check"
  # The probes unit as vintrel-measure.service, with the drop-in that the installed generator
  # writes beside it for two probes on two devices.
  probes=$tmp/units/vintrel-measure.service
  sed "s|^ExecStart=/usr/bin/vintrel |ExecStart=$root/usr/bin/vintrel |" \
    "$root/usr/lib/systemd/system/vintrel-measure.service" >"$probes"
  printf '[a]\ndevice = /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0\ninput = cts\n[b]\n%s\n' \
    'device = /dev/ttyUSB1' >"$tmp/probes.conf"
  VINTREL_PROBES_CONF=$tmp/probes.conf VINTREL_PROBES_BINARY=$root/usr/bin/vintrel \
    "$root/usr/lib/systemd/system-generators/vintrel-probes-generator" "$tmp/units" ||
    fail "the installed generator failed"
  [ "$(grep -c '^DeviceAllow=' "$tmp/units/vintrel-measure.service.d/50-devices.conf")" = 2 ] ||
    fail "the installed generator did not allow the two devices"
  for check in "$check" "$probes"; do
    MANPATH=$root/usr/share/man systemd-analyze verify "$check" >"$tmp/verify.log" 2>&1 ||
      { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify failed on $(basename "$check")"; }
    [ ! -s "$tmp/verify.log" ] ||
      { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify warns on $(basename "$check")"; }
    systemd-analyze security --offline=yes --threshold=25 "$check" >"$tmp/security.log" 2>&1 ||
      { tail -3 "$tmp/security.log" >&2; fail "the exposure of $(basename "$check") is above 2.5"; }
    say "unit $(basename "$check"): verified; $(grep -o 'Overall exposure level.*' "$tmp/security.log")"
  done
else
  say "unit: not verified (no systemd-analyze here)"
fi
say "passed"
