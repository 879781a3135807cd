#!/usr/bin/env bash
# Builds the release executables and packs each as .deb, .rpm and .tar.gz.
#
#   scripts/package.sh [-o out-dir] [-t] [build-dir ...]
#
# Without a build-dir the two release builds are packed: build-release for amd64 (x86_64) and
# build-release-arm64 for arm64 (aarch64), cross-compiled with cmake/aarch64-linux-gnu.cmake;
# each is configured when it has no CMake cache yet. A build-dir that is given is used as it is,
# for the processor its executable was built for. The OMBRELYTE_VERSION of each build names its
# packages. out-dir (default dist) receives, per build, ombrelyte-client_<v>_<arch>.deb,
# ombrelyte-client-<v>-1.<rpm-arch>.rpm and ombrelyte-client-<v>-linux-<arch>.tar.gz, and their
# paths are printed in that order. Missing tools are installed with apt-get.
#
# A build whose test settings differ from the release's is refused. -t (test packages, only for
# tests such as scripts/systemd-test.sh) lets the update-service and download-site addresses
# differ; the install-source path and the seconds per minute must still be the release's.
#
# The minisign public keys that the packaged client trusts for its self-update come from the
# environment variable OMBRELYTE_UPDATE_PUBLIC_KEYS (the key line of each .pub file, the current
# and the next key separated by a blank), which is then set in each build's CMake cache, or else
# from that cache. Release packages without keys are refused; test packages (-t) without keys
# are packed with self-update off.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
packaging="$repo/packaging"

die() {
  echo "package.sh: $*" >&2
  exit 1
}

# The value CMakeLists.txt gives a build-time setting.
release_default() { sed -n "s/^set($1 \"\([^\"]*\)\" CACHE .*/\1/p" "$repo/CMakeLists.txt"; }

out="$repo/dist"
test_packages=0
while getopts o:t option; do
  case $option in
  o) out=$OPTARG ;;
  t) test_packages=1 ;;
  *) die "Aufruf: scripts/package.sh [-o ausgabe-ordner] [-t] [build-ordner …]" ;;
  esac
done
shift $((OPTIND - 1))
out=$(realpath -m "$out")
builds=()
for dir in "$@"; do builds+=("$(realpath -m "$dir")"); done
default_builds=$((${#builds[@]} == 0))
((!default_builds)) || builds=("$repo/build-release" "$repo/build-release-arm64")

# --- tools -------------------------------------------------------------------------------------
declare -A tool_package=([dpkg-deb]=dpkg [dpkg-shlibdeps]=dpkg-dev [rpmbuild]=rpm [strip]=binutils
                         [cmake]=cmake [ninja]=ninja-build [gzip]=gzip [tar]=tar)
packages=()
for tool in "${!tool_package[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || packages+=("${tool_package[$tool]}")
done
"$repo/scripts/apt-install.sh" "${packages[@]}"
((!default_builds)) || "$repo/scripts/apt-install-arm64.sh"

# Timestamps of the packed files follow the last commit, so that the same tree packs the same.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)}"

examples=("$packaging"/examples/*)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# Lays out the files every package shares below $1; $2 is the unit's folder, $3 the marker word.
stage() {
  local root=$1 unit_dir=$2 marker=$3
  install -D -m 0755 "$exe" "$root/usr/bin/ombrelyte-client"
  "$strip" --strip-unneeded "$root/usr/bin/ombrelyte-client"
  install -D -m 0644 "$packaging/ombrelyte-client.service" "$root$unit_dir/ombrelyte-client.service"
  install -m 0644 "$packaging/ombrelyte-client@.service" "$root$unit_dir/ombrelyte-client@.service"
  mkdir -p "$root/usr/share/man/man1"
  sed "s/@VERSION@/$version/" "$packaging/ombrelyte-client.1" | gzip -9n \
    >"$root/usr/share/man/man1/ombrelyte-client.1.gz"
  chmod 0644 "$root/usr/share/man/man1/ombrelyte-client.1.gz"
  mkdir -p "$root/usr/lib/ombrelyte"
  echo "$marker" >"$root/usr/lib/ombrelyte/install-source"
  chmod 0644 "$root/usr/lib/ombrelyte/install-source"
  # Shipped empty: the administrator's hooks go here.
  install -d -m 0755 "$root/etc/ombrelyte/hooks.d"
  install -d -m 0755 "$root/usr/share/doc/ombrelyte-client/examples"
  install -m 0644 "${examples[@]}" "$root/usr/share/doc/ombrelyte-client/examples/"
}

# Packs the release executable of build directory $1.
pack() {
  local build=$1 toolchain=$2
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
  fi
  cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
  if [ -n "${OMBRELYTE_UPDATE_PUBLIC_KEYS:-}" ] &&
    [ "$(cache OMBRELYTE_UPDATE_PUBLIC_KEYS)" != "$OMBRELYTE_UPDATE_PUBLIC_KEYS" ]; then
    cmake -S "$repo" -B "$build" -DOMBRELYTE_UPDATE_PUBLIC_KEYS="$OMBRELYTE_UPDATE_PUBLIC_KEYS" >/dev/null
  fi
  if [ -z "$(cache OMBRELYTE_UPDATE_PUBLIC_KEYS | tr -d '[:space:]')" ] && ((!test_packages)); then
    die "keine Signaturschlüssel: $build hat OMBRELYTE_UPDATE_PUBLIC_KEYS nicht gesetzt, ein Paket" \
      "daraus installierte nie ein Update. Die öffentlichen minisign-Schlüssel (die zweite Zeile" \
      "jeder .pub-Datei, aktueller und nächster Schlüssel durch Leerzeichen getrennt) in der" \
      "Umgebungsvariablen OMBRELYTE_UPDATE_PUBLIC_KEYS oder der gleichnamigen CMake-Variablen angeben."
  fi
  cmake --build "$build" --target ombrelyte-client >&2
  exe="$build/ombrelyte-client"

  version=$(cache OMBRELYTE_VERSION)
  [ -n "$version" ] || die "OMBRELYTE_VERSION fehlt im CMake-Cache von $build"
  # A package must carry what every user gets, never a copy built for tests.
  [ "$(cache OMBRELYTE_INSTALL_SOURCE_FILE)" = /usr/lib/ombrelyte/install-source ] ||
    die "$build ist kein Release-Build (OMBRELYTE_INSTALL_SOURCE_FILE geändert)"
  [ "$(cache OMBRELYTE_SECONDS_PER_MINUTE)" = 60 ] ||
    die "$build ist kein Release-Build (OMBRELYTE_SECONDS_PER_MINUTE geändert)"
  local url
  for url in OMBRELYTE_UPDATE_SERVICE_URL OMBRELYTE_DOWNLOAD_SITE_URL; do
    ((test_packages)) || [ "$(cache $url)" = "$(release_default $url)" ] ||
      die "$build ist kein Release-Build ($url geändert; -t nur für Testpakete)"
  done

  # The ELF header's machine field (little-endian, offset 18) names the processor.
  local deb_arch rpm_arch machine
  case $(od -An -tx1 -j18 -N2 "$exe" | tr -d ' \n') in
  3e00) deb_arch=amd64 rpm_arch=x86_64 machine=x86_64 strip=strip ;;
  b700) deb_arch=arm64 rpm_arch=aarch64 machine=aarch64 strip=aarch64-linux-gnu-strip ;;
  *) die "$exe ist weder für x86-64 noch für arm64 gebaut" ;;
  esac
  if [ "$deb_arch" = arm64 ] && ! command -v "$strip" >/dev/null 2>&1; then
    "$repo/scripts/apt-install-arm64.sh"
  fi
  rm -rf "${work:?}"/*

  # --- .deb ------------------------------------------------------------------------------------
  local deb_root="$work/deb/debian/ombrelyte-client"
  stage "$deb_root" /lib/systemd/system deb
  local doc="$deb_root/usr/share/doc/ombrelyte-client"
  install -D -m 0644 "$packaging/copyright" "$doc/copyright"
  {
    echo "ombrelyte-client ($version) stable; urgency=medium"
    echo
    echo "  * Version $version."
    echo
    echo " -- Ombrelyte <support@ombrelyte.net>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  find "$deb_root" -type d -exec chmod 0755 {} +

  local installed_size depends
  installed_size=$(du -sk --apparent-size "$deb_root" | cut -f1)
  mkdir -m 0755 "$deb_root/DEBIAN"
  # dpkg-shlibdeps reads the package list of a source tree; a minimal one stands in for it. For
  # arm64 it looks the libraries up among the installed :arm64 packages.
  printf 'Source: ombrelyte-client\n\nPackage: ombrelyte-client\nArchitecture: %s\n' "$deb_arch" \
    >"$work/deb/debian/control"
  depends=$(cd "$work/deb" && DEB_HOST_ARCH=$deb_arch dpkg-shlibdeps -O \
    debian/ombrelyte-client/usr/bin/ombrelyte-client | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || die "dpkg-shlibdeps fand keine Abhängigkeiten für $exe"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$deb_arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$installed_size/" "$packaging/deb/control.in" >"$deb_root/DEBIAN/control"
  for script in preinst postinst prerm postrm; do
    install -m 0755 "$packaging/deb/$script" "$deb_root/DEBIAN/$script"
  done
  (cd "$deb_root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) >"$deb_root/DEBIAN/md5sums"
  chmod 0644 "$deb_root/DEBIAN/control" "$deb_root/DEBIAN/md5sums"
  local deb="$out/ombrelyte-client_${version}_${deb_arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$deb_root" "$deb" >/dev/null

  # --- .rpm ------------------------------------------------------------------------------------
  local rpm_stage="$work/rpm-stage"
  stage "$rpm_stage" /usr/lib/systemd/system rpm
  install -D -m 0644 "$packaging/ombrelyte-client.preset" \
    "$rpm_stage/usr/lib/systemd/system-preset/80-ombrelyte-client.preset"
  sed -e "s/@VERSION@/$version/" -e "s|@STAGE@|$rpm_stage|" \
    "$packaging/rpm/ombrelyte-client.rpm.in" >"$work/ombrelyte-client.spec"
  rpmbuild -bb --quiet --target "$rpm_arch" \
    --define "_topdir $work/rpmbuild" --define "_rpmdir $work/rpms" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "use_source_date_epoch_as_buildtime 1" --define "clamp_mtime_to_source_date_epoch 1" \
    "$work/ombrelyte-client.spec" >/dev/null
  local rpm="$out/ombrelyte-client-${version}-1.${rpm_arch}.rpm"
  mv "$work/rpms/ombrelyte-client-${version}-1.${rpm_arch}.rpm" "$rpm"

  # --- .tar.gz ---------------------------------------------------------------------------------
  local folder="ombrelyte-client-$version"
  local tar_root="$work/tar/$folder"
  mkdir -p "$tar_root"
  install -m 0755 "$exe" "$tar_root/ombrelyte-client"
  "$strip" --strip-unneeded "$tar_root/ombrelyte-client"
  install -m 0644 "$packaging/ombrelyte-client.service" "$tar_root/ombrelyte-client.service"
  install -m 0644 "$packaging/ombrelyte-client@.service" "$tar_root/ombrelyte-client@.service"
  install -m 0644 "$deb_root/usr/share/man/man1/ombrelyte-client.1.gz" "$tar_root/ombrelyte-client.1.gz"
  echo tarball >"$tar_root/install-source"
  chmod 0644 "$tar_root/install-source"
  install -d -m 0755 "$tar_root/examples"
  install -m 0644 "${examples[@]}" "$tar_root/examples/"
  sed "s/@MACHINE@/$machine/" "$packaging/tarball/install.sh" >"$tar_root/install.sh"
  chmod 0755 "$tar_root/install.sh"
  local tarball="$out/ombrelyte-client-$version-linux-$deb_arch.tar.gz"
  tar -C "$work/tar" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -cf - "$folder" | gzip -9n >"$tarball"

  printf '%s\n' "$deb" "$rpm" "$tarball"
}

if ((default_builds)); then
  pack "${builds[0]}" ""
  pack "${builds[1]}" "$repo/cmake/aarch64-linux-gnu.cmake"
else
  for build in "${builds[@]}"; do pack "$build" ""; done
fi
