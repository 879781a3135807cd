#!/usr/bin/env bash
# Builds the release executable and packs it as .deb (amd64), .rpm (x86_64) and .tar.gz.
#
#   scripts/package.sh [build-dir] [out-dir]
#
# build-dir (default build-release) is configured as a release build when it has no CMake cache
# yet; an existing one is used as it is, and its OMBRELYTE_VERSION names the packages. out-dir
# (default dist) receives ombrelyte-client_<v>_amd64.deb, ombrelyte-client-<v>-1.x86_64.rpm and
# ombrelyte-client-<v>-linux-amd64.tar.gz. Missing packaging tools are installed with apt-get.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-release}")
out=$(realpath -m "${2:-$repo/dist}")
packaging="$repo/packaging"

die() {
  echo "package.sh: $*" >&2
  exit 1
}

# --- tools -------------------------------------------------------------------------------------
declare -A tool_package=([dpkg-deb]=dpkg [dpkg-shlibdeps]=dpkg-dev [rpmbuild]=rpm [strip]=binutils
                         [cmake]=cmake [ninja]=ninja-build [gzip]=gzip [tar]=tar)
packages=()
for tool in "${!tool_package[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || packages+=("${tool_package[$tool]}")
done
"$repo/scripts/apt-install.sh" "${packages[@]}"

# --- the release executable --------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target ombrelyte-client >&2
exe="$build/ombrelyte-client"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache OMBRELYTE_VERSION)
[ -n "$version" ] || die "OMBRELYTE_VERSION fehlt im CMake-Cache von $build"
# A package must carry what every user gets, never a copy built for tests.
[ "$(cache OMBRELYTE_INSTALL_SOURCE_FILE)" = /usr/lib/ombrelyte/install-source ] ||
  die "$build ist kein Release-Build (OMBRELYTE_INSTALL_SOURCE_FILE geändert)"
[ "$(cache OMBRELYTE_SECONDS_PER_MINUTE)" = 60 ] ||
  die "$build ist kein Release-Build (OMBRELYTE_SECONDS_PER_MINUTE geändert)"

# Timestamps of the packed files follow the last commit, so that the same tree packs the same.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# Lays out the files every package shares below $1; $2 is the unit's folder, $3 the marker word.
stage() {
  local root=$1 unit_dir=$2 marker=$3
  install -D -m 0755 "$exe" "$root/usr/bin/ombrelyte-client"
  strip --strip-unneeded "$root/usr/bin/ombrelyte-client"
  install -D -m 0644 "$packaging/ombrelyte-client.service" "$root$unit_dir/ombrelyte-client.service"
  mkdir -p "$root/usr/share/man/man1"
  sed "s/@VERSION@/$version/" "$packaging/ombrelyte-client.1" | gzip -9n \
    >"$root/usr/share/man/man1/ombrelyte-client.1.gz"
  chmod 0644 "$root/usr/share/man/man1/ombrelyte-client.1.gz"
  mkdir -p "$root/usr/lib/ombrelyte"
  echo "$marker" >"$root/usr/lib/ombrelyte/install-source"
  chmod 0644 "$root/usr/lib/ombrelyte/install-source"
}

# --- .deb --------------------------------------------------------------------------------------
deb_root="$work/deb/debian/ombrelyte-client"
stage "$deb_root" /lib/systemd/system deb
doc="$deb_root/usr/share/doc/ombrelyte-client"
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

installed_size=$(du -sk --apparent-size "$deb_root" | cut -f1)
mkdir -m 0755 "$deb_root/DEBIAN"
# dpkg-shlibdeps reads the package list of a source tree; a minimal one stands in for it.
printf 'Source: ombrelyte-client\n\nPackage: ombrelyte-client\nArchitecture: amd64\n' \
  >"$work/deb/debian/control"
depends=$(cd "$work/deb" && dpkg-shlibdeps -O debian/ombrelyte-client/usr/bin/ombrelyte-client |
  sed -n 's/^shlibs:Depends=//p')
sed -e "s/@VERSION@/$version/" -e "s/@DEPENDS@/$depends/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  "$packaging/deb/control.in" >"$deb_root/DEBIAN/control"
for script in preinst postinst prerm postrm; do
  install -m 0755 "$packaging/deb/$script" "$deb_root/DEBIAN/$script"
done
(cd "$deb_root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$deb_root/DEBIAN/md5sums"
chmod 0644 "$deb_root/DEBIAN/control" "$deb_root/DEBIAN/md5sums"
deb="$out/ombrelyte-client_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$deb_root" "$deb" >/dev/null

# --- .rpm --------------------------------------------------------------------------------------
rpm_stage="$work/rpm-stage"
stage "$rpm_stage" /usr/lib/systemd/system rpm
sed -e "s/@VERSION@/$version/" -e "s|@STAGE@|$rpm_stage|" \
  "$packaging/rpm/ombrelyte-client.rpm.in" >"$work/ombrelyte-client.spec"
rpmbuild -bb --quiet --target x86_64 \
  --define "_topdir $work/rpmbuild" --define "_rpmdir $work/rpms" \
  --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
  --define "use_source_date_epoch_as_buildtime 1" --define "clamp_mtime_to_source_date_epoch 1" \
  "$work/ombrelyte-client.spec" >/dev/null
rpm="$out/ombrelyte-client-${version}-1.x86_64.rpm"
mv "$work/rpms/ombrelyte-client-${version}-1.x86_64.rpm" "$rpm"

# --- .tar.gz -----------------------------------------------------------------------------------
folder="ombrelyte-client-$version"
tar_root="$work/tar/$folder"
mkdir -p "$tar_root"
install -m 0755 "$exe" "$tar_root/ombrelyte-client"
strip --strip-unneeded "$tar_root/ombrelyte-client"
install -m 0644 "$packaging/ombrelyte-client.service" "$tar_root/ombrelyte-client.service"
install -m 0644 "$deb_root/usr/share/man/man1/ombrelyte-client.1.gz" "$tar_root/ombrelyte-client.1.gz"
echo tarball >"$tar_root/install-source"
chmod 0644 "$tar_root/install-source"
install -m 0755 "$packaging/tarball/install.sh" "$tar_root/install.sh"
tarball="$out/ombrelyte-client-$version-linux-amd64.tar.gz"
tar -C "$work/tar" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -cf - "$folder" | gzip -9n >"$tarball"

printf '%s\n' "$deb" "$rpm" "$tarball"
