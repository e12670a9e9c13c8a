#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian, when it is missing.
set -euo pipefail

packages=(cmake g++ make qtbase5-dev qttools5-dev qttools5-dev-tools qttranslations5-l10n libssl-dev openssl libzstd-dev zstd
          libcurl4-openssl-dev
          xvfb xauth fonts-wqy-microhei python3 curl rsync)
# UPDATER_QT_MAJOR=6: Qt 6 as well (scripts/test-qt6.sh)
if [ "${UPDATER_QT_MAJOR:-5}" = 6 ]; then
    packages+=(qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n libgl-dev)
fi
# any nginx flavour will do
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || packages+=(nginx-light)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
