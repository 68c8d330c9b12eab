#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages this project builds and tests with, when they are missing.
# Runs apt-get as root, or through sudo for other users. Safe to run again: it installs nothing
# when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libmbedtls-dev liblz4-dev libssl-dev
  googletest libgtest-dev
  openssl mkbootimg u-boot-qemu python3 python3-jsonschema time bc xxd make
  clang libclang-rt-dev
  git debhelper dpkg-dev lintian
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 opensc
  swtpm libtpm2-pkcs11-1 libtpm2-pkcs11-tools tpm2-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and no root rights to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
