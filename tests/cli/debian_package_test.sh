#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from a copy of the source tree in a temporary folder (the tree itself
# gets no build products), checks what it holds and what it depends on, lets lintian look at it,
# and runs the packaged program from an extracted copy.
# Usage: debian_package_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zet-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# The files a source package would hold: git's view of the tree when it is a checkout (tracked
# and new files, not the ignored build folders), otherwise everything but the build folders.
tree=$work/zet-encrypt-tqv
mkdir "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$tree")
else
  tar -C "$src" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi

echo "== dpkg-buildpackage -us -uc -b"
# Half the cores: the rest of the suite runs beside it.
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(( ($(nproc) + 1) / 2 )) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb=$work/zet-encrypt-tqv_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
[ -f "$deb" ] || fail "no package $deb (made: $(cd "$work" && ls))"

echo "== dpkg-deb -c"
dpkg-deb -c "$deb"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
expected=$(sort <<'LIST'
-rwxr-xr-x ./usr/bin/zet_encrypt_tqv
-rw-r--r-- ./usr/share/bash-completion/completions/zet_encrypt_tqv
-rw-r--r-- ./usr/share/doc/zet-encrypt-tqv/changelog.gz
-rw-r--r-- ./usr/share/doc/zet-encrypt-tqv/copyright
-rw-r--r-- ./usr/share/doc/zet-encrypt-tqv/examples/Makefile
-rw-r--r-- ./usr/share/man/man1/zet_encrypt_tqv.1.gz
LIST
)
[ "$files" = "$expected" ] || fail "package files differ from the expected list:
$(diff <(echo "$expected") <(echo "$files") || true)"

# The runtime dependencies come from the shared libraries the program links.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libmbedcrypto libssl liblz4; do
  [[ $depends == *"$lib"* ]] || fail "Depends does not name $lib: $depends"
done

echo "== lintian"
lintian_out=$(lintian --pedantic -I "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] && echo "(no tags)" || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi

echo "== the packaged program"
root=$work/root
dpkg-deb -x "$deb" "$root"
program=$root/usr/bin/zet_encrypt_tqv
out=$("$program" --version)
echo "$out"
[[ $out =~ ^zet_encrypt_tqv\ ${version//./\\.}\ \( ]] || fail "--version does not give the changelog's version $version: $out"
printf 'AB\001' >"$work/in.bin"
(cd "$work" && "$program" --bin2hex --input in.bin --output out.txt --size 2)
[ "$(cat "$work/out.txt")" = $'4142\n01' ] || fail "--bin2hex of the packaged program wrote: $(cat "$work/out.txt")"
zcat "$root/usr/share/man/man1/zet_encrypt_tqv.1.gz" | cmp -s - "$src/man/zet_encrypt_tqv.1" || fail "the packaged manual page is not the tree's"
bash --norc --noprofile -c "source '$root/usr/share/bash-completion/completions/zet_encrypt_tqv' && complete -p zet_encrypt_tqv" \
  >/dev/null || fail "the packaged completion registers nothing for zet_encrypt_tqv"
# The packaged board build with the packaged program, on the demo stages: keys to checked boot loader.
make -s -f "$root/usr/share/doc/zet-encrypt-tqv/examples/Makefile" ZET="$program" IN="$src/demo" OUT="$work/board" \
  >"$work/make.log" 2>&1 || { tail -20 "$work/make.log" >&2; fail "the packaged examples/Makefile failed"; }
[ -s "$work/board/u-boot.signed" ] || fail "the packaged examples/Makefile made no u-boot.signed"
echo "package test: pass"
