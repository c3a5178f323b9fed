#!/usr/bin/env bash
# The installed tree and the Debian package, from a built tree:
#   install_test.sh <build dir> <vorn binary>
# An install into a throwaway DESTDIR must hold exactly the expected files, its
# completion scripts must be what the binary prints and load in their shells, and
# the package must hold the same files under /usr and depend on the packages of
# the libraries the binary links.
set -euo pipefail
build=$(cd "$1" && pwd)
vorn=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A section left out for a missing tool is named, and the run ends with status 77,
# which ctest reports as "Skipped" (SKIP_RETURN_CODE): a run that left anything
# out never shows as passed. A failure still wins over a skip.
skipped=0
skip() { echo "SKIP: $*"; skipped=$((skipped + 1)); }

tree() { (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

check_tree() { # <root> <prefix without leading slash> <zsh dir>
  local root=$1 p=$2 zsh_dir=$3 expected
  expected=$(LC_ALL=C sort <<LIST
$p/bin/vorn
$p/share/bash-completion/completions/vorn
$p/share/$zsh_dir/_vorn
$p/share/fish/vendor_completions.d/vorn.fish
$p/share/doc/vorn/README.md
LIST
)
  if [ "$(tree "$root")" != "$expected" ]; then
    fail "files under $root/$p"
    diff <(echo "$expected") <(tree "$root") >&2 || true
  fi
  [ -x "$root/$p/bin/vorn" ] || fail "$p/bin/vorn is not executable"
  # The user's page, not the developer README of the source tree.
  cmp -s "$root/$p/share/doc/vorn/README.md" "$src/docs/user/README.md" \
    || fail "$p/share/doc/vorn/README.md is not docs/user/README.md"
  local shell file
  for shell in bash zsh fish; do
    case $shell in
      bash) file=$root/$p/share/bash-completion/completions/vorn ;;
      zsh) file=$root/$p/share/$zsh_dir/_vorn ;;
      fish) file=$root/$p/share/fish/vendor_completions.d/vorn.fish ;;
    esac
    [ -f "$file" ] || continue
    "$vorn" completion "$shell" > "$tmp/expected.$shell"
    cmp -s "$file" "$tmp/expected.$shell" || fail "$file differs from vorn completion $shell"
  done
}

# An install under the default prefix, into a DESTDIR.
DESTDIR="$tmp/local" cmake --install "$build" --prefix /usr/local > "$tmp/install.log"
check_tree "$tmp/local" usr/local zsh/site-functions

# The shells load the installed scripts the way their loaders would.
bash_file=$tmp/local/usr/local/share/bash-completion/completions/vorn
out=$(bash --norc --noprofile -c 'source "$1" && complete -p vorn' _ "$bash_file" 2>&1) \
  || fail "bash could not load $bash_file: $out"
zsh_dir=$tmp/local/usr/local/share/zsh/site-functions
if command -v zsh >/dev/null; then
  out=$(HOME=$tmp zsh -fc 'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -D && autoload -Uz +X _vorn && [[ ${_comps[vorn]} == _vorn ]]' _ "$zsh_dir" 2>&1) \
    || fail "zsh could not load $zsh_dir/_vorn: $out"
else
  skip "zsh is not installed: the zsh completion script was not loaded"
fi
if command -v fish >/dev/null; then
  fish_file=$tmp/local/usr/local/share/fish/vendor_completions.d/vorn.fish
  out=$(HOME=$tmp fish --no-config -c 'source $argv[1]; and complete -c vorn | string match -q "*vorn*"' "$fish_file" 2>&1) \
    || fail "fish could not load $fish_file: $out"
else
  skip "fish is not installed: the fish completion script was not loaded"
fi

# Under /usr, as the package installs, zsh's script goes where Debian's zsh looks.
DESTDIR="$tmp/usr" cmake --install "$build" --prefix /usr > "$tmp/install-usr.log"
check_tree "$tmp/usr" usr zsh/vendor-completions

# The package: built from the same tree, it holds what the /usr install holds.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" > "$tmp/cpack.log" 2>&1) \
    || { cat "$tmp/cpack.log" >&2; fail "cpack"; }
  deb=$(find "$tmp/pkg" -maxdepth 1 -name 'vorn_*.deb' | head -n 1)
  if [ -z "$deb" ]; then
    fail "no vorn_*.deb in $tmp/pkg"
  else
    version=$("$vorn" --version | grep -o '[0-9][0-9.]*' | head -n 1)
    [ "$(dpkg-deb -f "$deb" Package)" = vorn ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
    [ "$(basename "$deb")" = "vorn_${version}_$(dpkg --print-architecture).deb" ] || fail "package file name $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] \
      || fail "package Recommends is \"$(dpkg-deb -f "$deb" Recommends)\", not bash-completion"
    depends=$(dpkg-deb -f "$deb" Depends)
    # The package of the library at <path> must be named in Depends.
    # (The loader's own path, its paths with and without /usr: dpkg knows one of them.)
    require_owner() { # <soname> <path> <how the binary uses it>
      local soname=$1 path=$2 how=$3 owner="" candidate
      for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
      done
      [ -n "$owner" ] || { fail "no package owns $soname ($path)"; return; }
      tr ',' '\n' <<< "$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$owner" \
        || fail "Depends ($depends) does not name $owner for $soname, $how"
    }
    # Every shared library the binary links must come in through Depends.
    needed=$(readelf -d "$vorn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for soname in $needed; do
      path=$(ldd "$vorn" | awk -v so="$soname" '$1 == so && $3 ~ /^\// { print $3 } $1 ~ "/" so "$" { print $1 }' | head -n 1)
      [ -n "$path" ] || { fail "ldd does not resolve $soname"; continue; }
      require_owner "$soname" "$path" "linked"
    done
    # A library the binary loads on demand (by its soname, so the name is in the
    # binary) is no NEEDED entry, and dpkg-shlibdeps cannot see it: Depends must
    # name its package all the same.
    for soname in $(strings -n 6 "$vorn" | grep -E '^lib[a-z0-9_+-]+\.so\.[0-9]+$' | sort -u); do
      grep -qxF "$soname" <<< "$needed" && continue
      # awk reads to the end: leaving early would fail ldconfig's write (pipefail).
      path=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found { print $NF; found = 1 }')
      [ -n "$path" ] || { fail "$soname, loaded on demand, is not installed"; continue; }
      require_owner "$soname" "$path" "loaded on demand"
    done
    mkdir "$tmp/root"
    dpkg-deb -x "$deb" "$tmp/root"
    [ "$(tree "$tmp/root")" = "$(tree "$tmp/usr")" ] || {
      fail "the package's files differ from the /usr install"
      diff <(tree "$tmp/usr") <(tree "$tmp/root") >&2 || true
    }
    cmp -s "$tmp/root/usr/share/doc/vorn/README.md" "$src/docs/user/README.md" \
      || fail "the package's README.md is not docs/user/README.md"
    dpkg-deb -c "$deb" | grep -Eq 'test|fake' && fail "the package holds test files"
    "$tmp/root/usr/bin/vorn" --version > /dev/null || fail "the packaged vorn does not run"
  fi
else
  skip "dpkg-deb or dpkg-shlibdeps is not installed: the Debian package was not built or checked"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
if [ "$skipped" -gt 0 ]; then
  echo "SKIP: $skipped section(s) left out; what ran is as expected"
  exit 77
fi
echo "install tree and package as expected"
