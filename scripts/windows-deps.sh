#!/usr/bin/env bash
# Static MinGW-w64 builds of the libraries that Brindel.exe links (OpenSSL, libcurl, libzip,
# utf8proc, GoogleTest for the Windows tests), made from Debian's own source packages at the
# versions that Debian ships for the matching native -dev packages (their apt candidates),
# plus a staging folder that exposes only Boost, nlohmann/json and fmt (header-only) from the
# host's /usr/include.
#
# The result is cached outside the build tree, keyed by those versions, so a second run only
# computes the key. Prints the prefix's path as its last line and points
# ${BRINDEL_CACHE:-$HOME/.cache/brindel}/mingw-deps/current at it.
#
# Usage: scripts/windows-deps.sh [--print-prefix]
#   --print-prefix  prints the prefix that the current versions would use, builds nothing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# Bump when the way the libraries are built changes: it is part of the cache key.
recipe=5
triple=x86_64-w64-mingw32
sysroot=/usr/$triple
jobs="${BRINDEL_JOBS:-4}"
cache_root="${BRINDEL_CACHE:-$HOME/.cache/brindel}/mingw-deps"

say() { printf '%s\n' "$*" >&2; }
die() { say "windows-deps : $*"; exit 1; }

tool_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev googletest dpkg-dev perl make
)

installed_version() {  # source version of an installed package, empty when absent
  dpkg-query -W -f='${db:Status-Status} ${source:Version}' "$1" 2>/dev/null | awk '$1 == "installed" {print $2}'
}

# The source version behind the candidate of a binary package: what Debian ships for this
# machine now, read from the local apt lists only (no network).
shipped_version() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | awk '
    /^Source:/ { if (match($0, /\([^)]+\)/)) sv = substr($0, RSTART + 1, RLENGTH - 2) }
    /^Version:/ { v = $2 }
    END { print (sv != "" ? sv : v) }'
}

# source package = the binary package whose shipped version it is pinned to
declare -A pinned_by=(
  [openssl]=libssl-dev
  [curl]=libcurl4-openssl-dev
  [libzip]=libzip-dev
  [utf8proc]=libutf8proc-dev
)

versions_text() {
  local src
  for src in openssl curl libzip utf8proc; do
    printf '%s %s\n' "$src" "$(shipped_version "${pinned_by[$src]}")"
  done
  printf 'zlib-mingw %s\n' "$(installed_version libz-mingw-w64-dev)"
  printf 'googletest %s\n' "$(installed_version googletest)"
  printf 'gcc-mingw %s\n' "$(installed_version gcc-mingw-w64-x86-64-posix)"
  printf 'mingw-runtime %s\n' "$(installed_version mingw-w64-x86-64-dev)"
  printf 'boost %s\nnlohmann-json %s\nfmt %s\n' "$(installed_version libboost-dev)" \
    "$(installed_version nlohmann-json3-dev)" "$(installed_version libfmt-dev)"
  printf 'recipe %s\n' "$recipe"
}

ensure_packages() {
  "$here/scripts/deps.sh" "${tool_packages[@]}"
}

key_dir() {
  local key
  key="$(versions_text | sha256sum | cut -c1-16)"
  printf '%s/%s\n' "$cache_root" "$key"
}

if [ "${1:-}" = "--print-prefix" ]; then
  printf '%s/prefix\n' "$(key_dir)"
  exit 0
fi

ensure_packages
# A machine whose apt lists were never read has no candidate versions yet.
[ -n "$(shipped_version libssl-dev)" ] || apt-get update -qq
dest="$(key_dir)"
if [ -f "$dest/complete" ]; then
  ln -sfn "$dest" "$cache_root/current"
  printf '%s/prefix\n' "$dest"
  exit 0
fi

# One build at a time; a second run waits, then finds the result.
mkdir -p "$cache_root"
exec 9>"$cache_root/lock"
flock 9
if [ -f "$dest/complete" ]; then
  ln -sfn "$dest" "$cache_root/current"
  printf '%s/prefix\n' "$dest"
  exit 0
fi

while read -r name version; do
  [ -n "$version" ] || die "version introuvable pour $name (paquet Debian absent ?)"
done < <(versions_text)

say "Construction des dépendances MinGW-w64 dans $dest"
started=$(date +%s)
# The libraries are built where they stay: their pkg-config and CMake files name the prefix.
rm -rf "$dest"
mkdir -p "$dest"
work="$(mktemp -d "$cache_root/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$dest/prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake" "$work/src" "$work/build"

# --- sources through a private apt configuration -------------------------------------------
# deb-src twins of the machine's Debian sources; apt's own configuration is left untouched.
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
is_debian_source() { grep -Eq 'debian-archive-keyring|/debian(-security|-ports)?/?([[:space:]]|$)'; }
n=0
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  { grep -E '^[[:space:]]*deb[[:space:]]' "$f" || true; } | while IFS= read -r line; do
    printf '%s\n' "$line" | is_debian_source || continue
    printf '%s\n' "$line" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /'
  done >"$apt_dir/sources.list.d/$n.list"
  n=$((n + 1))
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # One deb822 stanza per blank-line separated block; keep the enabled Debian ones.
  awk -v RS= -v ORS='\n\n' '
    /(^|\n)Enabled:[[:space:]]*no/ { next }
    /debian-archive-keyring/ || /URIs:[^\n]*\/debian(-security|-ports)?\/?([[:space:]]|\n|$)/ {
      gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
    }' "$f" >"$apt_dir/sources.list.d/$n.sources"
  n=$((n + 1))
done
grep -rqE 'deb-src' "$apt_dir/sources.list.d" || die "aucune source Debian configurée dans /etc/apt"

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
)
say "Index des sources Debian…"
apt-get -q "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log" >&2; die "apt-get update a échoué"; }

# A mirror may list a version whose files it no longer (or not yet) serves; the next newest
# version of the same source package is then taken, and built-versions.txt says which.
fetch_source() {  # fetch_source NAME VERSION -> prints the unpacked folder
  local name="$1" wanted="$2" out="$work/src/$1" v dir
  local -a tries=("$wanted")
  while read -r v; do [ "$v" = "$wanted" ] || tries+=("$v"); done < <(
    apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | awk -v n="$name" '
      /^Package:/ { p = $2 } /^Version:/ && p == n { print $2 }' | sort -u -V -r)
  for v in "${tries[@]}"; do
    rm -rf "$out"
    mkdir -p "$out"
    if (cd "$out" && apt-get -q "${apt_opts[@]}" source --only-source "$name=$v") >"$work/source-$name.log" 2>&1; then
      [ "$v" = "$wanted" ] || say "  $name : $wanted indisponible sur le miroir, $v utilisée"
      printf '%s %s\n' "$name" "$v" >>"$dest/built-versions.txt"
      dir="$(find "$out" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)"
      [ -n "$dir" ] || die "source de $name introuvable après apt-get source"
      printf '%s\n' "$dir"
      return 0
    fi
  done
  cat "$work/source-$name.log" >&2
  die "apt-get source $name=$wanted a échoué"
}

cc="$triple-gcc-posix"
cxx="$triple-g++-posix"
common_cmake=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$triple-windres"
  -DCMAKE_FIND_ROOT_PATH="$prefix;$sysroot"
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
  -DZLIB_INCLUDE_DIR="$sysroot/include" -DZLIB_LIBRARY="$sysroot/lib/libz.a"
)

cmake_build() {  # cmake_build NAME SOURCE_DIR [cmake args...]
  local name="$1" srcdir="$2"
  shift 2
  local b="$work/build/$name"
  say "  $name : configuration"
  cmake -S "$srcdir" -B "$b" "${common_cmake[@]}" "$@" >"$work/$name-configure.log" 2>&1 || {
    tail -n 60 "$work/$name-configure.log" >&2
    die "configuration de $name impossible"
  }
  say "  $name : compilation"
  cmake --build "$b" -j "$jobs" >"$work/$name-build.log" 2>&1 || { tail -n 60 "$work/$name-build.log" >&2; die "compilation de $name impossible"; }
  cmake --install "$b" >"$work/$name-install.log" 2>&1 || { tail -n 30 "$work/$name-install.log" >&2; die "installation de $name impossible"; }
}

# --- OpenSSL ----------------------------------------------------------------------------------
openssl_src="$(fetch_source openssl "$(shipped_version libssl-dev)")"
# Brindel binds user32 at run time from the system folder and imports nothing from it, so
# OpenSSL's fatal-error box and its service check go through the same kind of binding.
patch_cryptlib() {
  local f="$1/crypto/cryptlib.c"
  perl -0pi -e '
    s{(#include <signal.h>\n)}{$1
/* Brindel: user32 is bound at run time, from the system folder only, never imported. */
static FARPROC brindel_user32(const char *name)
{
    HMODULE m = LoadLibraryExW(L"user32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m != NULL ? GetProcAddress(m, name) : NULL;
}
static HWINSTA brindel_GetProcessWindowStation(void)
{
    HWINSTA (WINAPI *f)(void) = (HWINSTA (WINAPI *)(void))(void *)brindel_user32("GetProcessWindowStation");
    return f != NULL ? f() : NULL;
}
static BOOL brindel_GetUserObjectInformationW(HANDLE h, int i, PVOID v, DWORD n, LPDWORD needed)
{
    BOOL (WINAPI *f)(HANDLE, int, PVOID, DWORD, LPDWORD) =
        (BOOL (WINAPI *)(HANDLE, int, PVOID, DWORD, LPDWORD))(void *)brindel_user32("GetUserObjectInformationW");
    if (f == NULL) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return f(h, i, v, n, needed);
}
static int brindel_MessageBox(HWND w, LPCTSTR text, LPCTSTR title, UINT type)
{
    int (WINAPI *f)(HWND, LPCTSTR, LPCTSTR, UINT) = (int (WINAPI *)(HWND, LPCTSTR, LPCTSTR, UINT))(void *)
        brindel_user32(sizeof(TCHAR) == 1 ? "MessageBoxA" : "MessageBoxW");
    return f != NULL ? f(w, text, title, type) : 0;
}
static HMODULE brindel_own_module(void)
{
    HMODULE m = NULL;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, NULL, &m) ? m : NULL;
}
}s;
    s{\bGetProcessWindowStation\(\)}{brindel_GetProcessWindowStation()}g;
    s{(?<!_)\bGetUserObjectInformationW\(}{brindel_GetUserObjectInformationW(}g;
    s{(?<!_)\bMessageBox\(}{brindel_MessageBox(}g;
    s{\bGetModuleHandle\(NULL\)}{brindel_own_module()}g;
  ' "$f"
  # Every call must have moved, or the import table check would fail much later.
  if grep -Eq '(^|[^_])\b(GetProcessWindowStation|GetUserObjectInformationW|MessageBox|GetModuleHandle)\(' "$f"; then
    die "cryptlib.c d'OpenSSL a changé : appels à user32 non remplacés"
  fi
}
patch_cryptlib "$openssl_src"
say "  openssl : configuration"
(
  cd "$openssl_src"
  CC="$cc" CXX="$cxx" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    perl Configure mingw64 no-shared no-tests no-module no-dso no-engine no-legacy \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl"
) >"$work/openssl-configure.log" 2>&1 || { tail -n 40 "$work/openssl-configure.log" >&2; die "configuration d'OpenSSL impossible"; }
say "  openssl : compilation"
make -C "$openssl_src" -j "$jobs" build_libs >"$work/openssl-build.log" 2>&1 || { tail -n 60 "$work/openssl-build.log" >&2; die "compilation d'OpenSSL impossible"; }
make -C "$openssl_src" install_dev >"$work/openssl-install.log" 2>&1 || { tail -n 30 "$work/openssl-install.log" >&2; die "installation d'OpenSSL impossible"; }

# --- libcurl: HTTP(S) over OpenSSL and zlib, nothing else -------------------------------------
curl_src="$(fetch_source curl "$(shipped_version libcurl4-openssl-dev)")"
cmake_build curl "$curl_src" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_LIBCURL_DOCS=OFF -DENABLE_CURL_MANUAL=OFF \
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF \
  -DCURL_USE_BEARSSL=OFF -DCURL_USE_GNUTLS=OFF -DCURL_USE_NSS=OFF \
  -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON -DUSE_LIBRTMP=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DENABLE_UNIX_SOCKETS=OFF

# --- libzip: deflate through zlib; no bzip2, lzma or encryption back-ends ----------------------
libzip_src="$(fetch_source libzip "$(shipped_version libzip-dev)")"
cmake_build libzip "$libzip_src" \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF

# --- utf8proc ----------------------------------------------------------------------------------
utf8proc_src="$(fetch_source utf8proc "$(shipped_version libutf8proc-dev)")"
cmake_build utf8proc "$utf8proc_src" -DUTF8PROC_ENABLE_TESTING=OFF -DUTF8PROC_INSTALL=ON

# --- GoogleTest, for the test programs that run under Wine ------------------------------------
cmake_build googletest /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON -Dgtest_force_shared_crt=OFF

# The MinGW zlib package also has an import library; beside libzip only the archive is found.
cp "$sysroot/lib/libz.a" "$prefix/lib/libz.a"

# Static archives need their users to drop the dllimport declarations and to link the
# libraries they lean on; the pkg-config files say so for CMake's pkg_check_modules.
cat >"$prefix/lib/pkgconfig/libzip.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libzip
Description: bibliothèque de lecture et d'écriture d'archives zip (statique, MinGW-w64)
Version: $(shipped_version libzip-dev | sed -E 's/^[0-9]+://; s/-[^-]*$//')
Libs: -L\${libdir} -lzip -lz -lbcrypt
Cflags: -I\${includedir} -DZIP_STATIC
EOF
cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: traitement Unicode UTF-8 (statique, MinGW-w64)
Version: $(shipped_version libutf8proc-dev | sed -E 's/^[0-9]+://; s/-[^-]*$//')
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF

# --- header-only libraries: only their folders, never the whole host /usr/include --------------
staging="$prefix/staging"
mkdir -p "$staging"
for d in boost nlohmann fmt; do
  [ -d "/usr/include/$d" ] || die "/usr/include/$d absent (paquet Debian manquant ?)"
  ln -sfn "/usr/include/$d" "$staging/$d"
done
fmt_version="$(installed_version libfmt-dev | sed -E 's/^[0-9]+://; s/[+~-].*$//')"
json_version="$(installed_version nlohmann-json3-dev | sed -E 's/^[0-9]+://; s/[+~-].*$//')"
write_interface_package() {  # NAME TARGET VERSION DEFINITIONS
  local dir="$prefix/lib/cmake/$1"
  mkdir -p "$dir"
  cat >"$dir/$1-config.cmake" <<EOF
# Header-only $1 from the host's Debian package, through the staging folder.
if(NOT TARGET $2)
  add_library($2 INTERFACE IMPORTED)
  set_target_properties($2 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$staging"
    INTERFACE_COMPILE_DEFINITIONS "$4")
endif()
set($1_FOUND TRUE)
EOF
  cat >"$dir/$1-config-version.cmake" <<EOF
set(PACKAGE_VERSION "$3")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}
write_interface_package fmt fmt::fmt "$fmt_version" "FMT_HEADER_ONLY=1"
write_interface_package nlohmann_json nlohmann_json::nlohmann_json "$json_version" ""

versions_text >"$dest/versions.txt"
elapsed=$(( $(date +%s) - started ))
printf '%s\n' "$elapsed" >"$dest/build-seconds"
touch "$dest/complete"
ln -sfn "$dest" "$cache_root/current"
say "Dépendances MinGW-w64 prêtes en ${elapsed} s"
printf '%s/prefix\n' "$dest"
