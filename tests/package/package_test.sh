#!/usr/bin/env bash
# The Debian package of this build, unpacked into a fresh root folder:
#  - its control data names a package for every library the program links (computed by
#    dpkg-shlibdeps), the Qt platform plugins, and recommends what runs around it;
#  - lintian finds no error in it, and every warning it gives is named in the README;
#  - it carries the copyright file, the changelog of its version and the manual page, whose
#    settings are those of the README's tables, and what it installs is what the README's table
#    of installed paths says; the installed program's --version prints its version;
#  - its desktop entry validates without a hint and names the installed program and icon;
#  - its icons are PNGs of the size their folder says;
#  - the program started from the unpacked tree, on an X server of its own, reads its data folder
#    there (a font dropped into it is registered), shows its top-level window "Pivra Cast" with
#    the entry's window class, and quits on SIGTERM with status 0.
# usage: package_test.sh <build dir> <cpack> <version> <artifacts dir>
# no pipefail: a "grep -q" that stops reading early must not fail the command before it
set -eu
build=$1 cpack=$2 version=$3 artifacts=$4
readme="$(cd "$(dirname "$0")/../.." && pwd)/README.md"

work=$(mktemp -d "${TMPDIR:-/tmp}/pivra-package.XXXXXX")
app_pid="" xvfb_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok (${SECONDS}s): $*"; }

# ---- the package ---------------------------------------------------------------------------
# gzip, CPack's own default: quick to pack the large sanitizer build, and a member Debian's
# dpkg and lintian take (they refuse zstd).
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
    >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  die "cpack did not make the package"
fi
arch=$(dpkg --print-architecture)
deb="$work/out/pivracast_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work/out" >&2; die "no $(basename "$deb")"; }
ok "made $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pivracast ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
dpkg-deb -I "$deb" >"$work/info"
grep -q '^ Depends: ' "$work/info" || die "dpkg-deb -I lists no Depends"
depends=$(field Depends)
recommends=$(field Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"

# one package name a line, every alternative of Depends
tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g' >"$work/depends"
has_dep() { grep -qx "$1" "$work/depends"; }
# Qt's X11 platform plugin comes with a library the program links; qt6-qpa-plugins holds only
# plugins nothing loads here (VNC, TUIO touch).
xcb_plugin=$(dpkg-query -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | sed 's/:.*//' | head -n 1)
[ -n "$xcb_plugin" ] || fail "no installed package has Qt's X11 platform plugin"
[ -z "$xcb_plugin" ] || has_dep "$xcb_plugin" || fail "Depends lacks $xcb_plugin (Qt's X11 platform plugin)"
has_dep qt6-qpa-plugins && fail "Depends names qt6-qpa-plugins, whose plugins nothing loads"
has_dep libc6 || fail "Depends lacks libc6"
grep -q 'pulseaudio | pipewire-pulse' <<<"$recommends" || fail "Recommends lacks 'pulseaudio | pipewire-pulse'"
grep -qw 'xdg-utils' <<<"$recommends" || fail "Recommends lacks xdg-utils"
grep -qw 'qt6-translations-l10n' <<<"$recommends" || fail "Recommends lacks qt6-translations-l10n (Qt's own texts)"

root="$work/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin/pivracast"
[ -x "$bin" ] || die "the package has no usr/bin/pivracast"

# Every library the program links belongs to a package that Depends names.
readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$work/needed"
[ -s "$work/needed" ] || die "readelf found no linked libraries"
# one dpkg-query for all: it reads every package's file list, which is slow
mapfile -t patterns < <(sed 's|^|*/|' "$work/needed")
dpkg-query -S "${patterns[@]}" 2>/dev/null | sed -n 's|^\(.*\): \(/.*\)$|\1 \2|p' >"$work/owners" || true
# a package is named by its own name or by one it provides (libspdlog1.10 provides -fmt9)
mapfile -t owner_pkgs < <(awk '{ $NF = ""; print }' "$work/owners" | tr ',' '\n' | sed 's/:.*//; s/[[:space:]]//g' | sort -u)
dpkg-query -W -f='${Package} ${Provides}\n' "${owner_pkgs[@]}" 2>/dev/null | sed 's/([^)]*)//g; s/,/ /g' >"$work/provides" || true
names_of() { echo "$1"; awk -v p="$1" '$1 == p { for (i = 2; i <= NF; i++) print $i }' "$work/provides"; }
while read -r lib; do
  owners=$(awk -v l="$lib" '{ n = split($NF, p, "/"); if (p[n] == l) { $NF = ""; print } }' "$work/owners" |
    tr ',' '\n' | sed 's/:.*//; s/[[:space:]]//g' | sort -u)
  [ -n "$owners" ] || { fail "no package owns $lib"; continue; }
  named=""
  for pkg in $owners; do
    for n in $(names_of "$pkg"); do has_dep "$n" && named=$n; done
  done
  [ -n "$named" ] || fail "$lib comes from $(echo $owners), which Depends does not name"
done <"$work/needed"
ok "Depends names the packages of $(wc -l <"$work/needed") linked libraries"
if readelf -d "$bin" | grep -Eq '\((RPATH|RUNPATH)\)'; then fail "the installed program keeps a run path"; fi
# --version answers and ends without a display or a settings folder
rc=0
printed=$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME=/nonexistent XDG_STATE_HOME=/nonexistent \
  timeout 60 "$bin" --version 2>&1) || rc=$?
[ $rc -eq 0 ] && [ "$printed" = "pivracast $version" ] || fail "pivracast --version said '$printed' (status $rc)"

# ---- what Debian's checks say ------------------------------------------------------------------
# --fail-on none: the tags are judged here; a non-zero status is lintian itself failing.
if ! lintian --fail-on none --no-tag-display-limit "$deb" >"$work/lintian" 2>"$work/lintian.err"; then
  cat "$work/lintian" "$work/lintian.err" >&2
  die "lintian did not run"
fi
failed_before=$failures
if grep '^E: ' "$work/lintian" >&2; then fail "lintian finds errors in the package"; fi
while read -r tag; do
  grep -qF -- "$tag" "$readme" || fail "lintian warns '$tag', which the README does not name"
done < <(sed -n 's/^W: [^ ]* \([^ ]*\).*/\1/p' "$work/lintian" | sort -u)
[ "$failures" -eq "$failed_before" ] && ok "lintian: no errors, $(grep -c '^W: ' "$work/lintian") warnings (named in the README)"

doc="$root/usr/share/doc/pivracast"
[ -f "$doc/copyright" ] || die "no usr/share/doc/pivracast/copyright"
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format: $(head -1 "$doc/copyright")"
grep -qx 'License: GPL-3+' "$doc/copyright" || fail "the copyright file names no GPL-3+ licence"
grep -qF '/usr/share/common-licenses/GPL-3' "$doc/copyright" || fail "the copyright file does not point at the GPL's text"
gzip -t "$doc/changelog.gz" || die "changelog.gz is not a gzip file"
zcat "$doc/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || die "the changelog does not parse"
[ "$changelog_version" = "$version" ] || fail "the changelog's latest entry is $changelog_version, the package $version"
man1="$root/usr/share/man/man1/pivracast.1.gz"
[ -f "$man1" ] || die "no usr/share/man/man1/pivracast.1.gz"
MANWIDTH=80 man -l "$man1" 2>"$work/man.err" >"$work/man.txt" || { cat "$work/man.err" >&2; die "man cannot show the page"; }
grep -q "pivracast $version" "$work/man.txt" || fail "the manual page does not name version $version"
ok "copyright, changelog of $changelog_version, manual page"

# The settings: each one the README's tables name (a row whose first cell is a quoted name) has
# an entry in the page's SETTINGS, and each entry there a row.
zcat "$man1" | awk '/^\.SH / { on = ($2 == "SETTINGS") } on && prev == ".TP" && /^\.B / { print $2 } { prev = $0 }' |
  sort -u >"$work/man_settings"
sed -n 's/^| "\([A-Za-z0-9]*\)" |.*/\1/p' "$readme" | sort -u >"$work/readme_settings"
failed_before=$failures
[ "$(wc -l <"$work/readme_settings")" -ge 10 ] || fail "the README's tables name only $(wc -l <"$work/readme_settings") settings"
while read -r name; do fail "the README's tables name \"$name\", which the manual page's SETTINGS does not"; done \
  < <(comm -23 "$work/readme_settings" "$work/man_settings")
while read -r name; do fail "the manual page's SETTINGS names $name, which the README's tables do not"; done \
  < <(comm -13 "$work/readme_settings" "$work/man_settings")
[ "$failures" -eq "$failed_before" ] &&
  ok "the manual page and the README's tables name the same $(wc -l <"$work/man_settings") settings"

# The README's table of installed paths, one row per path (<n> stands for any part of a name):
# each row is in the package, and each file of the package is in a row.
# shellcheck disable=SC2016  # the backquotes are the README's
awk '/What the package installs:$/ { on = 1; next } on && /^\|/ { print; seen = 1; next } seen { exit }' "$readme" |
  sed -n 's/^| `\(\/[^`]*\)` |.*/\1/p' >"$work/readme_paths"
[ -s "$work/readme_paths" ] || die "the README has no table of installed paths"
# a row ending in / stands for what lies below it
mapfile -t globs < <(sed 's/<[^>]*>/*/g; s|/$|/*|' "$work/readme_paths")
failed_before=$failures
(cd "$root" && find . -type f | sed 's/^\.//' | sort) >"$work/files"
declare -A row_hit=()
while read -r f; do
  listed=0
  for g in "${globs[@]}"; do
    # shellcheck disable=SC2053  # the row is a pattern
    if [[ $f == $g ]]; then row_hit[$g]=1; listed=1; fi
  done
  [ "$listed" -eq 1 ] || fail "the package installs $f, which the README's table does not list"
done <"$work/files"
for g in "${globs[@]}"; do
  [ -n "${row_hit[$g]:-}" ] || fail "the README lists $g, which the package does not install"
done
[ "$failures" -eq "$failed_before" ] && ok "the README's table lists the $(wc -l <"$work/files") installed files"

# ---- desktop entry and icons -----------------------------------------------------------------
entry="$root/usr/share/applications/pivracast.desktop"
[ -f "$entry" ] || die "no usr/share/applications/pivracast.desktop"
# Hints count too: two main categories put the entry twice in some menus.
failed_before=$failures
if ! desktop-file-validate "$entry" >"$work/validate" 2>&1 || [ -s "$work/validate" ]; then
  cat "$work/validate" >&2
  fail "desktop-file-validate does not pass the entry cleanly"
fi
key() { sed -n "/^$1=/{s/^$1=//p;q}" "$entry"; }
[ "$(key Name)" = "Pivra Cast" ] || fail "Name is '$(key Name)'"
tr ';' '\n' <<<"$(key Categories)" | grep -qx AudioVideo || fail "Categories lack AudioVideo"
exec_name=$(key Exec | awk '{print $1}')
[ -x "$root/usr/bin/$exec_name" ] || fail "Exec '$exec_name' is not an installed program"
icon=$(key Icon)
icons=0
for png in "$root"/usr/share/icons/hicolor/*/apps/"$icon".png; do
  [ -f "$png" ] || continue
  size=$(basename "$(dirname "$(dirname "$png")")")
  file -b "$png" | grep -q "^PNG image data, ${size/x/ x }," || fail "$png is not a $size PNG: $(file -b "$png")"
  icons=$((icons + 1))
done
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no 48x48 icon '$icon' (the theme's required size)"
[ "$failures" -eq "$failed_before" ] && ok "desktop entry validates; $icons icon sizes of '$icon'"

# ---- the program from the unpacked tree ---------------------------------------------------------
# The package ships no font of its own; a stand-in in the unpacked data folder must be the one
# registered, which only a lookup relative to the program finds.
fonts="$root/usr/share/pivracast/fonts"
mkdir -p "$fonts"
font="$fonts/NotoSansJP-Regular.otf"
[ -f "$font" ] || cp /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$font"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; die "Xvfb did not start"; }
export DISPLAY=":$(head -1 "$work/display")"

mkdir -p "$work/config" "$work/state" "$work/run"
chmod 700 "$work/run"
# No sound server: quitting resets the sound routing, which must not touch the test run's.
env QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
  XDG_DATA_DIRS="$root/usr/share:/usr/share" PULSE_SERVER=unix:/nonexistent/pivra-pulse \
  "$bin" >"$work/app.log" 2>&1 &
app_pid=$!

wid=""
for _ in $(seq 1 300); do
  kill -0 "$app_pid" 2>/dev/null || break
  wid=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Pivra Cast$' 2>/dev/null | head -1) || true
  [ -n "$wid" ] && break
  sleep 0.1
done
if [ -z "$wid" ]; then
  cat "$work/app.log" >&2
  die "no window 'Pivra Cast' of the installed program appeared"
fi
xwininfo -id "$wid" -children | grep -q '^  Parent window id: .*(the root window)' ||
  fail "the window 'Pivra Cast' is not a top-level window"
wm_class=$(xprop -id "$wid" WM_CLASS)
grep -q "\"$(key StartupWMClass)\"" <<<"$wm_class" || fail "StartupWMClass '$(key StartupWMClass)' does not match $wm_class"
xprop -id "$wid" _NET_WM_ICON | grep -q 'Icon (' || fail "the window has no icon from the theme"
ok "window 'Pivra Cast' ($wid), $wm_class"
mkdir -p "$artifacts"
ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$artifacts/package_installed_app.png" ||
  echo "note: no screenshot" >&2

# What the program says goes to its log files (the terminal stays quiet); they may lag behind
# the window.
app_log() { cat "$work/app.log"; find "$work/state" -type f -exec cat {} + 2>/dev/null; }
registered=""
for _ in $(seq 1 200); do
  app_log | grep -qF "Japanese font file $font registered" && { registered=1; break; }
  sleep 0.1
done
[ -n "$registered" ] || { app_log >&2; fail "the font in the unpacked data folder was not registered"; }
# images and strings tables are compiled in: none may be missing
if app_log | grep -E 'is not among the resources|strings table .* does not parse' >&2; then
  fail "the installed program misses resources"
fi

kill -TERM "$app_pid"
for _ in $(seq 1 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then
  app_log >&2
  die "the program did not quit within 20 s of SIGTERM"
fi
rc=0
wait "$app_pid" || rc=$?
app_pid=""
if [ "$rc" -eq 0 ]; then ok "quit on SIGTERM with status 0"; else
  app_log >&2
  fail "the program quit with status $rc on SIGTERM"
fi

[ "$failures" -eq 0 ] || die "$failures checks failed"
echo "package checks passed"
