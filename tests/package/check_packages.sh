#!/usr/bin/env bash
# Checks the Debian packages that scripts/package wrote, as an integrator
# meets them: control fields, contents, and the unpacked tree at work. The
# packages are unpacked with dpkg -x into a scratch root, never installed,
# so the check is the same whether they are installed on this machine or
# not. Stops at the first failure.
#
#   tests/package/check_packages.sh [--arch amd64|i386] [--library-path DIR] DEB_DIR [BUILD_DIR]
#
# BUILD_DIR (the folder scripts/package built in) adds the check that
# `cmake --install` lays out the same files as the packages. --library-path
# names a folder of libraries that the machine the packages go to would have
# installed, for the unpacked programs to find there (the i386 ACE, which is
# no installed package here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

arch=amd64
library_path=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=$2; shift 2 ;;
    --library-path) library_path=$(realpath "$2"); shift 2 ;;
    *) break ;;
  esac
done
deb_dir=$(realpath "$1")
build_dir=${2:+$(realpath "$2")}
case "$arch" in
  amd64) multiarch=x86_64-linux-gnu; elf_class=ELF64; elf_machine=X86-64; cxx=(g++) ;;
  i386) multiarch=i386-linux-gnu; elf_class=ELF32; elf_machine=80386; cxx=(g++ -m32) ;;
  *) echo "check_packages: unknown architecture $arch" >&2; exit 2 ;;
esac

version=$(sed -n 's/^project(zq_image_source VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
moduledir=usr/lib/$multiarch/zq-image-source

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
field() { dpkg-deb -f "$1" "$2"; }
# The files (not folders) of a package, one a line, without the leading ./
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }

# --- control fields and contents -------------------------------------------
declare -A deb
for name in zq-image-source zq-image-source-dev zq-image-source-tools; do
  deb[$name]=$deb_dir/${name}_${version}_${arch}.deb
  [ -f "${deb[$name]}" ] || fail "no ${name}_${version}_${arch}.deb in $deb_dir"
  [ "$(field "${deb[$name]}" Package)" = "$name" ] || fail "$name: wrong Package field"
  [ "$(field "${deb[$name]}" Version)" = "$version" ] || fail "$name: Version is not $version"
  [ "$(field "${deb[$name]}" Architecture)" = "$arch" ] || fail "$name: Architecture is not $arch"
  summary=$(field "${deb[$name]}" Description | sed -n 1p)
  [ -n "$summary" ] || fail "$name: no summary line in Description"
  ok "$name $version $arch ($(stat -c %s "${deb[$name]}") bytes): $summary"
done

module_depends=$(field "${deb[zq-image-source]}" Depends)
for dep in libcurl4 libace-7.0.8 libc6 libstdc++6; do
  [[ ", $module_depends" == *", $dep "* ]] || fail "zq-image-source: Depends lacks $dep: $module_depends"
done
[[ "$module_depends" != *zq-image-source* ]] ||
  fail "zq-image-source must not depend on the tools' stand-in platform: $module_depends"
ok "zq-image-source Depends: $module_depends"
tools_depends=$(field "${deb[zq-image-source-tools]}" Depends)
[[ "$tools_depends" == "zq-image-source (= $version)"* ]] ||
  fail "zq-image-source-tools: Depends lacks zq-image-source (= $version): $tools_depends"
ok "zq-image-source-tools Depends: $tools_depends"

expect_files() {  # PACKAGE FILE...: the package holds exactly these files
  local name=$1 got want
  shift
  got=$(files_of "${deb[$name]}")
  want=$(printf '%s\n' "$@" | sort)
  [ "$got" = "$want" ] || fail "$name holds"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
  ok "$name holds $(echo "$got" | tr '\n' ' ')"
}
headers=()
for header in "$repo"/include/*.h; do headers+=("usr/include/zq-image-source/$(basename "$header")"); done
docs() { echo "usr/share/doc/$1/copyright" "usr/share/doc/$1/changelog.gz"; }
tools_overrides=()
[ "$arch" != i386 ] || tools_overrides=(usr/share/lintian/overrides/zq-image-source-tools)
# shellcheck disable=SC2046  # docs gives two paths
expect_files zq-image-source "$moduledir/libzq_image_source.so" $(docs zq-image-source) \
  usr/share/doc/zq-image-source/README.trust
# shellcheck disable=SC2046
expect_files zq-image-source-dev "${headers[@]}" "usr/lib/$multiarch/pkgconfig/zq-image-source.pc" \
  "usr/lib/$multiarch/cmake/zq-image-source/zq-image-source-config.cmake" \
  "usr/lib/$multiarch/cmake/zq-image-source/zq-image-source-config-version.cmake" \
  $(docs zq-image-source-dev)
# shellcheck disable=SC2046
expect_files zq-image-source-tools usr/bin/zq-host "$moduledir/libzq_platform.so" \
  usr/share/man/man1/zq-host.1.gz $(docs zq-image-source-tools) "${tools_overrides[@]}"

# --- what Debian's tools say -----------------------------------------------
# lintian, with every tag down to the pedantic ones shown; an error or a
# warning fails (the overrides in packaging/debian/ give their reasons).
lintian -I --pedantic --fail-on error,warning "${deb[@]}" ||
  fail "lintian found errors or warnings in the packages"
ok "lintian -I --pedantic: no error and no warning"

# --- the unpacked tree -----------------------------------------------------
for name in "${!deb[@]}"; do dpkg -x "${deb[$name]}" "$root"; done

# The manual page renders with not one warning of troff's (groff comes
# with lintian's man-db), at the widths of narrow and wide terminals.
for width in 40 50 60 70 78 80 100 120; do
  warnings=$(zcat "$root/usr/share/man/man1/zq-host.1.gz" |
    groff -ww -man -Tutf8 -z -rLL=${width}n 2>&1) || fail "groff failed on zq-host.1: $warnings"
  [ -z "$warnings" ] || fail "zq-host.1 at $width columns: $warnings"
done
ok "zq-host.1 renders without warnings at 40 to 120 columns"
# Its sections for an administrator: the trust file and the variable that
# moves it, and examples.
page=$(zcat "$root/usr/share/man/man1/zq-host.1.gz" | groff -man -Tutf8 -rLL=200n 2>/dev/null |
  sed 's/.\x08//g')
for section in ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$section" <<<"$page" || fail "zq-host.1 has no $section section"
done
for text in ZQ_IMAGE_SOURCE_TRUST /etc/zq-image-source/trust /usr/share/doc/zq-image-source/README.trust; do
  grep -qF -- "$text" <<<"$page" || fail "zq-host.1 does not name $text"
done
ok "zq-host.1 has ENVIRONMENT, FILES and EXAMPLES, naming the trust file and its variable"
module=$root/$moduledir/libzq_image_source.so

class=$(readelf -h "$module" | awk '/Class:/ { print $2 }')
[ "$class" = "$elf_class" ] || fail "the module is $class, not $elf_class"
machine=$(readelf -h "$module" | sed -n 's/^ *Machine: *//p')
[[ "$machine" == *"$elf_machine" ]] || fail "the module is built for $machine"
exports=$(nm -D --defined-only "$module" | awk '{ print $NF }' | sort | tr '\n' ' ')
want_exports="GloalFilterInital GloalFilterRelease createSourceFilter deleteSourceFilter getMediaOperateInstance "
[ "$exports" = "$want_exports" ] || fail "the module exports $exports"
ok "the module is $class for $machine and exports exactly $exports"

# hardening-check on every binary. Its "Control flow integrity" check
# cannot pass here, for a reason outside the project: it looks for the
# IBT/SHSTK property, which the linker keeps only when every object has
# it, and bookworm's C library start files (crti.o) do not, so no program
# of the distribution has it either. Instead the branch-target
# instructions that -fcf-protection puts at each function's entry are
# counted.
for object in "$module" "$root/$moduledir/libzq_platform.so" "$root/usr/bin/zq-host"; do
  report=$(hardening-check --nocfprotection "$object") || fail "hardening-check: $report"
  marks=$(objdump -d "$object" | grep -c -E '\sendbr(64|32)$' || true)
  [ "$marks" -gt 0 ] || fail "$(basename "$object") has no branch-target marks (-fcf-protection)"
  ok "hardening-check --nocfprotection passes on $(basename "$object"), $marks branch-target marks"
done

# Nothing in the tree may point back at the build: every search path is
# relative to the object itself.
for object in "$module" "$root/$moduledir/libzq_platform.so" "$root/usr/bin/zq-host"; do
  runpath=$(readelf -d "$object" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    # shellcheck disable=SC2016  # a literal $ORIGIN
    [[ "$entry" == '$ORIGIN' || "$entry" == '$ORIGIN/'* ]] ||
      fail "$(basename "$object") has the search path $runpath"
  done
done
ok "RUNPATHs are relative to the objects"

# A host built from the unpacked headers through pkg-config alone, as
# docs/packages.md tells: PKG_CONFIG_PATH names the architecture's pkgconfig
# folder (searched before the machine's own), with the scratch root standing
# in for / (the sysroot), and an i386 host is compiled with -m32.
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
unset PKG_CONFIG_LIBDIR LD_LIBRARY_PATH
cflags=$(pkg-config --cflags zq-image-source)
[ "$(pkg-config --modversion zq-image-source)" = "$version" ] || fail "pkg-config version"
# pkg-config puts the sysroot in front of path variables too.
pc_module=$(pkg-config --variable=module zq-image-source)
[ "$pc_module" -ef "$module" ] || fail "pkg-config names the module $pc_module"
# shellcheck disable=SC2086  # cflags is a list of options
"${cxx[@]}" -std=c++17 -Wall -Wextra -Werror $cflags "$here/tiny_host.cpp" -ldl -o "$scratch/tiny_host" ||
  fail "the tiny host does not build with $cflags"
ok "a host builds with $cflags"
# From here on the unpacked programs run; the folder of --library-path stands
# for libraries installed on the target machine.
[ -z "$library_path" ] || export LD_LIBRARY_PATH=$library_path
"$scratch/tiny_host" "$pc_module" >"$scratch/tiny.out" 2>&1 ||
  fail "the tiny host did not get its picture back: $(cat "$scratch/tiny.out")"
ok "the tiny host got its picture back from the unpacked module: $(tail -n 1 "$scratch/tiny.out")"

# The README's host built with CMake as docs/integrating.md builds it, its
# CMakeLists.txt that file's ```cmake block: find_package finds the
# unpacked -dev package through CMAKE_PREFIX_PATH, and its run target
# hands the host the module the package config names. An i386 host is
# compiled with -m32 for the i386 multiarch folder; the package config of
# the other architecture is never taken.
mkdir "$scratch/cmake_host"
python3 -B "$repo/tests/docs/extract_readme_host.py" "$repo/README.md" "$scratch/cmake_host/host.cpp" \
  "$scratch/cmake_host/fetch-host.cpp"
awk '/^```cmake$/ { on = 1; next } /^```$/ { on = 0 } on' "$repo/docs/integrating.md" \
  >"$scratch/cmake_host/CMakeLists.txt"
grep -q 'find_package(zq-image-source' "$scratch/cmake_host/CMakeLists.txt" ||
  fail "docs/integrating.md has no \`\`\`cmake block with find_package(zq-image-source)"
cmake_args=(-DCMAKE_PREFIX_PATH="$root/usr")
[ "$arch" = amd64 ] || cmake_args+=(-DCMAKE_CXX_FLAGS=-m32 -DCMAKE_LIBRARY_ARCHITECTURE=$multiarch)
cmake -S "$scratch/cmake_host" -B "$scratch/cmake_host/build" "${cmake_args[@]}" \
  >"$scratch/cmake.out" 2>&1 || fail "find_package(zq-image-source): $(cat "$scratch/cmake.out")"
cmake --build "$scratch/cmake_host/build" >"$scratch/cmake.out" 2>&1 ||
  fail "the README's host does not build with CMake: $(cat "$scratch/cmake.out")"
class=$(readelf -h "$scratch/cmake_host/build/host" | awk '/Class:/ { print $2 }')
[ "$class" = "$elf_class" ] || fail "the CMake-built host is $class, not $elf_class"
cmake --build "$scratch/cmake_host/build" --target run >"$scratch/cmake.out" 2>&1 ||
  fail "the CMake-built host with the package config's module: $(cat "$scratch/cmake.out")"
grep -q "^pushed 5000 bytes, read back 5000$" "$scratch/cmake.out" ||
  fail "the CMake-built host said: $(cat "$scratch/cmake.out")"
ok "the README's host builds with find_package(zq-image-source) and runs with its module"

# A host with a platform library of its own (here a copy of the stand-in in
# the host's folder, linked into the host): the module binds to that one by
# its soname, and the stand-in beside the module is never loaded.
mkdir "$scratch/own_host"
cp "$root/$moduledir/libzq_platform.so" "$scratch/own_host/"
# shellcheck disable=SC2086
"${cxx[@]}" -std=c++17 $cflags "$here/tiny_host.cpp" -L"$scratch/own_host" -Wl,--no-as-needed \
  -lzq_platform -Wl,--as-needed -Wl,-rpath,"$scratch/own_host" -ldl -o "$scratch/own_host/host"
LD_DEBUG=files "$scratch/own_host/host" "$module" >"$scratch/own.out" 2>"$scratch/own.err" ||
  fail "the host with its own platform library: $(cat "$scratch/own.out" "$scratch/own.err")"
inits=$(sed -n 's/.*calling init: \(.*libzq_platform\.so\)$/\1/p' "$scratch/own.err")
[ "$inits" -ef "$scratch/own_host/libzq_platform.so" ] ||
  fail "with the host's own platform library the loader ran: $inits"
ok "a host's own libzq_platform.so takes the stand-in's place"

# The unpacked zq-host finds the unpacked module and platform by itself.
head -c 50000 /dev/urandom >"$scratch/picture.bin"
LD_DEBUG=files "$root/usr/bin/zq-host" push "$scratch/picture.bin" --out "$scratch/pushed" \
  >"$scratch/push.out" 2>"$scratch/push.err" || fail "zq-host push: $(cat "$scratch/push.err")"
# Beside the picture, the run's contact sheet index.html.
cmp -s "$scratch/picture.bin" "$scratch/pushed/port1-001-"* || fail "zq-host push wrote another picture"
[ -s "$scratch/pushed/index.html" ] || fail "zq-host push wrote no contact sheet"
for lib in libzq_image_source.so libzq_platform.so; do
  # The loader names each object by its path when it runs its initialisers.
  loaded=$(sed -n "s/.*calling init: \(.*\/$lib\)$/\1/p" "$scratch/push.err" | sed -n 1p)
  [ "$loaded" -ef "$root/$moduledir/$lib" ] || fail "zq-host loaded $lib from '${loaded}'"
done
ok "the unpacked zq-host loads the unpacked module and platform"
"$root/usr/bin/zq-host" demo --out "$scratch/demo" >"$scratch/demo.out" 2>"$scratch/demo.err" ||
  fail "zq-host demo: $(tail -n 20 "$scratch/demo.out" "$scratch/demo.err")"
ok "the unpacked zq-host demo passed: $(tail -n 1 "$scratch/demo.out")"

# --- cmake --install: the same layout without packages ----------------------
if [ -n "$build_dir" ]; then
  cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
  installed=$(cd "$scratch/prefix" && find . -type f | sed 's|^\./|usr/|' | sort)
  packaged=$(for name in "${!deb[@]}"; do files_of "${deb[$name]}"; done | sort)
  [ "$installed" = "$packaged" ] ||
    fail "cmake --install lays out"$'\n'"$installed"$'\n'"the packages"$'\n'"$packaged"
  ok "cmake --install --prefix lays out the packages' files"
  # Its .pc has the prefix of the install, so pkg-config needs no sysroot.
  unset PKG_CONFIG_SYSROOT_DIR
  export PKG_CONFIG_PATH=$scratch/prefix/lib/$multiarch/pkgconfig
  cflags=$(pkg-config --cflags zq-image-source)
  [ "${cflags% }" = "-I$scratch/prefix/include/zq-image-source" ] ||
    fail "pkg-config of the installed tree gives $cflags"
  # shellcheck disable=SC2086
  "${cxx[@]}" -std=c++17 -fsyntax-only $cflags "$here/tiny_host.cpp" || fail "no host builds with $cflags"
  "$scratch/tiny_host" "$(pkg-config --variable=module zq-image-source)" >"$scratch/tiny.out" 2>&1 ||
    fail "the tiny host with the installed module: $(cat "$scratch/tiny.out")"
  "$scratch/prefix/bin/zq-host" push "$scratch/picture.bin" >/dev/null 2>&1 ||
    fail "the installed zq-host does not run"
  ok "the installed tree works: pkg-config gives $cflags, the module and zq-host run"
fi
echo "check_packages: every check passed for $arch"
