#!/usr/bin/env bash
# Builds the release executable and the Debian package for amd64, armhf or
# both, into dist/havrolincom_<version>_<arch>.deb.
#   scripts/package.sh            both
#   scripts/package.sh amd64      native build (preset default)
#   scripts/package.sh armhf      cross-build (preset armhf)
# HAV_PKG_VERSION sets the package version (default: the project's version);
# HAV_PKG_OUT sets the output directory (default dist/); HAV_PKG_NO_DEPS=1
# skips the dependency install (for a prepared machine).
#
# Layout of the package:
#   /usr/lib/havrolincom/havrolincom   the program
#   /usr/sbin/havrolincom              starts it the way the unit does
#   /etc/havrolincom/app.ini           the configuration (a conffile)
#   /lib/systemd/system/havrolincom.service
#   /usr/share/havrolincom/havrolincom-alerts.yml   Prometheus alerting rules
#   /var/lib/havrolincom/              made by postinst: the program's own
#                                      directory, with conf -> /etc/havrolincom,
#                                      Plog.log and rectailer
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

case "${1:-all}" in
  amd64) arches=(amd64) ;;
  armhf) arches=(armhf) ;;
  all) arches=(amd64 armhf) ;;
  *) echo "usage: $0 [amd64|armhf|all]" >&2; exit 2 ;;
esac

version=${HAV_PKG_VERSION:-$(sed -n 's/^project(havrolincom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}
maintainer=${HAV_PKG_MAINTAINER:-"Havrolin COM maintainers <maintainers@users.noreply.c-seed-4865964d.example>"}
out=${HAV_PKG_OUT:-$src/dist}
# Reproducible dates: the last commit's, when there is one.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

if [[ "${HAV_PKG_NO_DEPS:-}" != 1 ]]; then
  if [[ " ${arches[*]} " == *" armhf "* ]]; then
    bash scripts/install-deps.sh --armhf
  else
    bash scripts/install-deps.sh
  fi
fi

# The release executable of one architecture: "<preset> <build dir> <strip>".
preset_of() {
  case "$1" in
    amd64) echo "default build strip" ;;
    armhf) echo "armhf build-armhf arm-linux-gnueabihf-strip" ;;
  esac
}

# Depends: of the executable, from the shared libraries it links. The HTTP
# library of the metrics endpoint is loaded at run time, so packaging/control.in
# names it: a Depends, not a Recommends, because turning metrics on is a line
# in app.ini on a host that may have been installed without recommends (or
# with dpkg -i), and the endpoint would then be missing without warning until
# someone looks at the log. It costs a few MiB on disk with its TLS libraries,
# and no memory while metrics are off.
shlib_depends() {
  local arch=$1 exe=$2 work
  work=$(mktemp -d)
  mkdir -p "$work/debian"
  printf 'Source: havrolincom\n\nPackage: havrolincom\nArchitecture: any\n' >"$work/debian/control"
  local multiarch
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  (cd "$work" && DEB_HOST_ARCH=$arch DEB_HOST_MULTIARCH=$multiarch \
     dpkg-shlibdeps -O -l"/usr/lib/$multiarch" "$exe" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
  rm -rf "$work"
}

build_package() {
  local arch=$1 preset dir strip
  read -r preset dir strip <<<"$(preset_of "$arch")"
  echo "== havrolincom $version for $arch (preset $preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target havrolincom

  local stage="$src/$dir/package/havrolincom_${version}_$arch"
  rm -rf "$stage"
  local r="$stage"
  install -d -m 0755 "$r/DEBIAN" "$r/usr/lib/havrolincom" "$r/usr/sbin" "$r/etc/havrolincom" \
    "$r/lib/systemd/system" "$r/usr/share/man/man8" "$r/usr/share/doc/havrolincom" \
    "$r/usr/share/havrolincom"
  "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
    -o "$r/usr/lib/havrolincom/havrolincom" "$dir/havrolincom"
  chmod 0755 "$r/usr/lib/havrolincom/havrolincom"
  install -m 0755 packaging/havrolincom.sh "$r/usr/sbin/havrolincom"
  install -m 0644 conf/app.ini "$r/etc/havrolincom/app.ini"
  install -m 0644 packaging/havrolincom.service "$r/lib/systemd/system/havrolincom.service"
  install -m 0644 packaging/havrolincom-alerts.yml "$r/usr/share/havrolincom/havrolincom-alerts.yml"
  gzip -9n <packaging/havrolincom.8 >"$r/usr/share/man/man8/havrolincom.8.gz"
  install -m 0644 packaging/copyright "$r/usr/share/doc/havrolincom/copyright"
  {
    printf 'havrolincom (%s) stable; urgency=medium\n\n' "$version"
    printf '  * Build %s of the Havrolin COM service.\n\n' "$version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -R -u -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$r/usr/share/doc/havrolincom/changelog.gz"
  chmod 0644 "$r/usr/share/man/man8/havrolincom.8.gz" "$r/usr/share/doc/havrolincom/changelog.gz"

  local shlibs
  shlibs=$(shlib_depends "$arch" "$r/usr/lib/havrolincom/havrolincom")
  if [[ -z "$shlibs" ]]; then
    echo "package.sh: no library dependencies found for $arch" >&2
    exit 1
  fi
  local size
  size=$(du -sk --apparent-size --exclude=DEBIAN "$r" | cut -f1)
  sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
      -e "s|@SIZE@|$size|" -e "s|@SHLIBS@|$shlibs|" packaging/control.in >"$r/DEBIAN/control"
  echo /etc/havrolincom/app.ini >"$r/DEBIAN/conffiles"
  install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$r/DEBIAN/"
  (cd "$r" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
     xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$r/DEBIAN/control" "$r/DEBIAN/conffiles" "$r/DEBIAN/md5sums"

  mkdir -p "$out"
  local deb="$out/havrolincom_${version}_$arch.deb"
  dpkg-deb --root-owner-group -Zxz --build "$r" "$deb" >/dev/null
  echo "   $deb ($(stat -c %s "$deb") bytes)"
}

umask 022
for arch in "${arches[@]}"; do
  build_package "$arch"
done
