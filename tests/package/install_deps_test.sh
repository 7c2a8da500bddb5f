#!/usr/bin/env bash
# What scripts/install-deps.sh installs for each command, asked of apt as for a fresh machine
# (an empty dpkg database; apt's simulation resolves every dependency from the package lists):
#  - `run` (and `package`) bring none of the packages that only the tests, the benchmarks, the
#    sanitizer and fuzz builds name, not even through a dependency (but the few named below,
#    which run's own packages depend on);
#  - what the program is built from (the headers and libraries this build tree used for it) all
#    comes from packages `run` installs;
#  - every command's list resolves in apt (no unknown name);
#  - a sound server or session manager already installed is kept: with pipewire-pulse and
#    pipewire-media-session present no command asks for pulseaudio or wireplumber.
# usage: install_deps_test.sh <build dir>      (exit 77: no apt package lists here to ask)
set -uo pipefail
build=$1
root="$(cd "$(dirname "$0")/../.." && pwd)"
deps="$root/scripts/install-deps.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pivra-install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

mkdir -p "$work/fresh"
: >"$work/fresh/status"
if ! apt-get --simulate -qq -o Debug::NoLocking=1 -o Dir::State::status="$work/fresh/status" install build-essential \
    >/dev/null 2>&1; then
  echo "no apt package lists here (apt-get update makes them): nothing to ask apt"
  exit 77
fi

needs=(run package build test tsan fuzz soak)
for n in "${needs[@]}"; do
  "$deps" --list "$n" >"$work/list-$n" || fail "--list $n failed"
  [ -s "$work/list-$n" ] || fail "$n lists nothing"
done
if "$deps" --list nonsense >/dev/null 2>&1; then fail "an unknown need is taken"; fi

# ---- a fresh machine -------------------------------------------------------------------------
fresh() { PIVRA_DEPS_DPKG_DIR="$work/fresh" "$deps" "$@"; }
for n in "${needs[@]}"; do
  { fresh --dry-run "$n" >"$work/brings-$n" 2>"$work/apt-$n.err"; echo $? >"$work/apt-$n.rc"; } &
done
wait
for n in "${needs[@]}"; do
  [ "$(cat "$work/apt-$n.rc")" = 0 ] || { cat "$work/apt-$n.err" >&2; fail "apt cannot resolve $n's list"; }
  # apt brings at least what the list names (first alternatives), else a name is unknown to it
  while read -r p; do
    grep -qx "$p" "$work/brings-$n" || fail "apt would not install $p of $n's list"
  done < <(cut -d'|' -f1 "$work/list-$n")
done
ok "every list resolves in apt ($(for n in "${needs[@]}"; do printf '%s %s, ' "$n" "$(wc -l <"$work/brings-$n")"; done)packages from nothing)"

# The README's figures are apt's.
readme_run=$(grep -o 'fresh machine.s `./build.sh run` installs [0-9]* packages' "$root/README.md" | grep -o '[0-9][0-9]*')
readme_test=$(grep -o '`./build.sh test` [0-9]* (both with' "$root/README.md" | grep -o '[0-9][0-9]*')
[ "$readme_run" = "$(wc -l <"$work/brings-run")" ] ||
  fail "the README says run installs ${readme_run:-nothing} packages; apt says $(wc -l <"$work/brings-run")"
[ "$readme_test" = "$(wc -l <"$work/brings-test")" ] ||
  fail "the README says test installs ${readme_test:-nothing} packages; apt says $(wc -l <"$work/brings-test")"

# What run's own packages depend on, though others need them too.
declare -A brought_by_run=(
  [procps]="cmake depends on it"
  [libglib2.0-bin]="libglib2.0-dev (under the Qt and PipeWire headers) depends on it"
  [fontconfig]="Qt's GUI library depends on it"
  [fonts-dejavu-core]="fontconfig's configuration depends on it"
  [dpkg-dev]="build-essential depends on it"
)
cut -d'|' -f1 "$work/list-run" | sort -u >"$work/run-names"
for l in package build test tsan fuzz soak; do tr '|' '\n' <"$work/list-$l"; done | sort -u |
  comm -23 - "$work/run-names" >"$work/others"
[ -s "$work/others" ] || fail "the other commands name nothing that run does not"
for n in run package; do
  failed_before=$failures
  while read -r p; do
    [ -n "${brought_by_run[$p]:-}" ] && continue
    grep -qx "$p" "$work/brings-$n" && fail "$n would install $p, which only other commands name"
  done <"$work/others"
  for p in "${!brought_by_run[@]}"; do
    grep -qx "$p" "$work/brings-$n" || fail "$p is no longer brought by $n's packages: take it off the list here"
  done
  [ "$failures" -eq "$failed_before" ] &&
    ok "$n installs none of the $(wc -l <"$work/others") packages only other commands name (but ${!brought_by_run[*]})"
done
grep -qx pulseaudio "$work/brings-run" || fail "run installs no sound server on a machine without one"
# Qt's X11 plugin is in libqt6gui6; qt6-qpa-plugins holds only plugins nothing loads here.
grep -qx qt6-qpa-plugins "$work/list-run" && fail "run names qt6-qpa-plugins, whose plugins nothing loads"
grep -qx libqt6gui6 "$work/brings-run" || fail "run does not bring libqt6gui6 (Qt's X11 platform plugin)"

# ---- what the Release program is built from ----------------------------------------------------
# The headers of the program's own sources and the libraries it links, as this build used them:
# each is a file of a package that run installs.
if [ -f "$build/build.ninja" ] && [ -f "$build/.ninja_deps" ] && command -v ninja >/dev/null; then
  (cd "$build" && ninja -t deps) | awk '/^[^ ]/ { mine = ($1 ~ /^src\//) } mine && /^ +\/usr\// { print $1 }' >"$work/used"
  awk '/^build bin\/pivracast:/ { on = 1 } on && /LINK_LIBRARIES/ { print; exit }' "$build/build.ninja" |
    tr ' ' '\n' | grep '^/usr/' >>"$work/used"
  # -lname: the development link of the library
  awk '/^build bin\/pivracast:/ { on = 1 } on && /LINK_LIBRARIES/ { print; exit }' "$build/build.ninja" |
    tr ' ' '\n' | sed -n 's|^-l\(.*\)|/usr/lib/'"$(gcc -print-multiarch)"'/lib\1.so|p' >>"$work/used"
  sort -u "$work/used" -o "$work/used"
  [ "$(wc -l <"$work/used")" -gt 100 ] || fail "found only $(wc -l <"$work/used") files the program is built from"
  # by their own path and by the one a symbolic link names (/usr/lib/x86_64-linux-gnu/libfoo.so)
  xargs -a "$work/used" -d '\n' realpath -e 2>/dev/null | cat - "$work/used" | sort -u >"$work/paths"
  xargs -a "$work/paths" -d '\n' dpkg-query -S 2>/dev/null | sed 's/: \/.*//' | tr ',' '\n' |
    sed 's/:[a-z0-9]*$//; s/[[:space:]]//g' | sort -u >"$work/from"
  failed_before=$failures
  while read -r p; do
    grep -qx "$p" "$work/brings-run" || fail "the program is built from files of $p, which run does not install"
  done <"$work/from"
  [ "$failures" -eq "$failed_before" ] &&
    ok "the program's $(wc -l <"$work/used") headers and libraries come from $(wc -l <"$work/from") packages, all installed by run"
else
  echo "note: $build is not a Ninja build tree with its dependency log; the program's files are not checked"
fi

# ---- a desktop with PipeWire's pulse server and another session manager ------------------------
mkdir -p "$work/desktop"
for p in pipewire-pulse pipewire-media-session; do
  apt-cache show "$p" | awk 'NF == 0 { exit } /^(Package|Version|Architecture|Maintainer|Description): / { print }' |
    sed '1a Status: install ok installed'
  echo
done >"$work/desktop/status"
failed_before=$failures
for n in "${needs[@]}"; do
  PIVRA_DEPS_DPKG_DIR="$work/desktop" "$deps" --missing "$n" >"$work/missing-$n" 2>"$work/missing-$n.err" ||
    { cat "$work/missing-$n.err" >&2; fail "--missing $n failed"; }
  for p in pulseaudio wireplumber; do
    grep -qx "$p" "$work/missing-$n" && fail "$n would install $p beside the desktop's own"
  done
done
# and without them the first alternative is asked for
grep -qx pulseaudio <(fresh --missing test) || fail "test asks for no PulseAudio on a machine without a sound server"
[ "$failures" -eq "$failed_before" ] && ok "pipewire-pulse and pipewire-media-session are kept by every command"

[ "$failures" -eq 0 ] || { echo "$failures checks failed" >&2; exit 1; }
echo "install-deps checks passed"
