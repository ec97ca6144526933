# Sourced by scripts/wine-test.sh for the 32-bit build: puts a private 32-bit
# Wine first on PATH, unpacked into the folder given ($1) from Debian's
# wine32 and libwine packages of the machine's Wine version.
#
# Installing wine32 is not an option here: multiarch wants an i386 copy of
# every library it pulls in at exactly the installed amd64 version, and the
# archive has some only at newer versions (glib, gnutls, libssl, libpng ...),
# so apt would upgrade the machine's own libraries to install it. Wine's
# 32-bit core (its loader, ntdll, win32u, the mount manager) needs no library
# but the C library, which libc6-i386, an amd64 package, gives; the rest is
# loaded when a program asks for it (fonts, sound, graphics), and a console
# program does not.
wine32_dir=$1
wine32_root=$wine32_dir/root
wine32_version=$(dpkg-query -W -f='${Version}' wine64)
if [[ ! -x $wine32_root/usr/lib/wine/wine || $(cat "$wine32_dir/version" 2>/dev/null) != "$wine32_version" ]]; then
  echo "wine-test: unpacking the 32-bit Wine $wine32_version"
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
    "${as_root[@]}" apt-get update -qq
  fi
  rm -rf "$wine32_dir"
  mkdir -p "$wine32_dir/debs"
  (cd "$wine32_dir/debs" && apt-get download -qq -o APT::Sandbox::User=root "wine32:i386=$wine32_version" "libwine:i386=$wine32_version")
  for deb in "$wine32_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$wine32_root"; done
  rm -rf "$wine32_dir/debs"
  # Wine takes zlib from mingw-w64's DLL, marked as one of its own builtins,
  # as libwine's installation does it.
  zlib=/usr/i686-w64-mingw32/lib/zlib1.dll
  {
    head -c 64 "$zlib"
    printf 'Wine builtin DLL'
    head -c 16 /dev/zero
    tail -c +97 "$zlib"
  } >"$wine32_root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  echo "$wine32_version" >"$wine32_dir/version"
fi
# wine, the wine-stable that Debian's wineboot starts, and wineserver (the
# 64-bit one where the machine has it: one server serves both).
mkdir -p "$wine32_dir/bin"
for wine32_tool in wine:wine wine-stable:wine wineserver:wineserver; do
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$wine32_root/usr/lib/wine/${wine32_tool#*:}" \
    >"$wine32_dir/bin/${wine32_tool%%:*}"
  chmod +x "$wine32_dir/bin/${wine32_tool%%:*}"
done
export PATH="$wine32_dir/bin:$PATH"
