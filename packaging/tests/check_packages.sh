#!/usr/bin/env bash
# Builds the Debian packages with packaging/build-debs, and the wheel with
# packaging/build-wheel, from a build that has only what the toolchain,
# nlohmann-json and Python's setuptools and wheel give (GoogleTest, Google
# Benchmark and the examples' Python hidden from CMake), twice in two
# folders under the umasks 077 and 000 (the same bytes, every directory
# 0755), checks them with lintian at --pedantic and their fields, binaries
# and files against Debian's policy, unpacks them into a scratch root (never
# into the system's dpkg database) and builds and runs a consumer of the
# library against that root, with find_package and with pkg-config, and a C
# program against its C interface.
#   check_packages.sh SOURCE_DIR WORK_DIR VERSION CXX_COMPILER C_COMPILER
set -euo pipefail
# The greps after a pipe read their whole input (no -q): with -q grep stops at
# the first match, and the writer, killed by SIGPIPE, would fail the pipeline.
source_dir="$1" work="$2" version="$3" cxx="$4" cc="$5"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "check_packages: $*" >&2; exit 1; }
# step LOG COMMAND...: runs COMMAND with its output in LOG, shown on failure.
step() {
  local log="$work/$1.log"
  shift
  if ! timeout 300 "$@" >"$log" 2>&1 </dev/null; then
    cat "$log"
    fail "failed: $*"
  fi
}

build="$work/build"
cmake_args=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
            -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
# HEAD's time, read before the first build reads it for itself.
commit_time="$(git -c 'safe.directory=*' -C "$source_dir" log -1 --format=%ct 2>/dev/null)" || commit_time=""
(umask 077 && step build-debs "$source_dir/packaging/build-debs" "$build" "${cmake_args[@]}")
# The later builds are given the date that the first one took, so that a
# commit made while this runs cannot date them otherwise.
date_used="$(sed -n 's/^KOVA_SOURCE_DATE_EPOCH:INTERNAL=//p' "$build/CMakeCache.txt")"
[[ "$date_used" =~ ^[0-9]+$ ]] || fail "the build recorded no KOVA_SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH="$date_used"
(umask 077 && step build-wheel "$source_dir/packaging/build-wheel" "$build" "${cmake_args[@]}")
grep -q '^-- Left out: .*tests' "$work/build-debs.log" || fail "no 'Left out:' line naming the tests"
arch="$(dpkg --print-architecture)"
runtime="$build/packages/kova_${version}-1_$arch.deb"
lib="$build/packages/libkova0_${version}-1_$arch.deb"
dev="$build/packages/libkova-dev_${version}-1_$arch.deb"
[[ -f "$runtime" && -f "$lib" && -f "$dev" ]] || fail "packages not made: $(ls "$build/packages")"

# Whatever the umask (077 above), every directory is 0755 and every file
# readable by all users.
for deb in "$runtime" "$lib" "$dev"; do
  modes="$(dpkg-deb --contents "$deb" | awk '/^d/ && $1 != "drwxr-xr-x" || !/^d/ && substr($1, 8, 1) != "r"')"
  [[ -z "$modes" ]] || fail "${deb##*/} holds entries of other modes:"$'\n'"$modes"
done

# Reproducible: a second build of this commit, in another folder and under
# umask 000, gives the same bytes (no directory writable by every user);
# where it does not, the files and modes that differ are named.
(umask 000 && step build-debs-again "$source_dir/packaging/build-debs" "$work/other-folder/build" \
  "${cmake_args[@]}" && step build-wheel-again "$source_dir/packaging/build-wheel" \
  "$work/other-folder/build" "${cmake_args[@]}")
wheel_name="kova-$version-py3-none-manylinux_2_17_$(uname -m).manylinux2014_$(uname -m).whl"
wheel="$build/python/dist/$wheel_name"
cmp "$wheel" "$work/other-folder/build/python/dist/$wheel_name" ||
  fail "two builds in two folders gave different wheels: $(diff <(unzip -lv "$wheel") \
    <(unzip -lv "$work/other-folder/build/python/dist/$wheel_name"))"
for deb in "$runtime" "$lib" "$dev"; do
  again="$work/other-folder/build/packages/${deb##*/}"
  if ! cmp -s "$deb" "$again"; then
    rm -rf "$work/diff" && mkdir -p "$work/diff/a" "$work/diff/b"
    dpkg-deb --raw-extract "$deb" "$work/diff/a" && dpkg-deb --raw-extract "$again" "$work/diff/b"
    diff -r "$work/diff/a" "$work/diff/b" >&2 || true
    diff <(dpkg-deb --contents "$deb") <(dpkg-deb --contents "$again") >&2 || true
    fail "two builds in two folders gave different ${deb##*/}"
  fi
done

# lintian, pedantic tags and notes included: every tag fails unless the
# package overrides it with its reason (packaging/lintian/).
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$runtime" "$lib" "$dev" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian reported tags"; }

field() { dpkg-deb --field "$1" "$2"; }
[[ "$(field "$runtime" Version)" == "$version-1" ]] || fail "kova version $(field "$runtime" Version)"
[[ "$(field "$dev" Depends)" == "libkova0 (= $version-1)" ]] || fail "libkova-dev depends on $(field "$dev" Depends)"
# libkova0 starts the launcher of its version; dpkg-shlibdeps adds the C++ runtime.
[[ "$(field "$lib" Depends)" =~ ^kova\ \(\>=\ $version-1\),\ .*libstdc\+\+6 ]] ||
  fail "libkova0 depends on '$(field "$lib" Depends)'"
# kova-attach is dynamic: dpkg-shlibdeps must have found its C and C++ libraries.
depends="$(field "$runtime" Depends)"
[[ "$depends" == *libc6* && "$depends" == *libstdc++6* ]] || fail "kova depends on '$depends'"
# The static launcher names the glibc it contains.
glibc="glibc (= $(dpkg-query -W -f='${source:Version}' libc6-dev))"
[[ "$(field "$runtime" Built-Using)" == "$glibc" ]] ||
  fail "kova Built-Using '$(field "$runtime" Built-Using)', not '$glibc'"
[[ "$(field "$runtime" Multi-Arch)" == foreign ]] || fail "kova Multi-Arch '$(field "$runtime" Multi-Arch)'"
[[ "$(field "$lib" Multi-Arch)" == same ]] || fail "libkova0 Multi-Arch '$(field "$lib" Multi-Arch)'"
[[ "$(field "$dev" Multi-Arch)" == same ]] || fail "libkova-dev Multi-Arch '$(field "$dev" Multi-Arch)'"

root="$work/root"
dpkg-deb --extract "$runtime" "$root"
dpkg-deb --extract "$lib" "$root"
dpkg-deb --extract "$dev" "$root"
for file in usr/bin/kova usr/bin/kova-attach usr/share/man/man1/kova.1.gz \
            usr/share/man/man1/kova-attach.1.gz usr/include/kova/client.h; do
  [[ -e "$root/$file" ]] || fail "not in the packages: $file"
done
# The launcher is a static PIE: position-independent (ELF type DYN), with no
# interpreter and no shared library; kova-attach is a dynamic PIE.
elf_type() { readelf --file-header "$1" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p'; }
[[ "$(elf_type "$root/usr/bin/kova")" == DYN ]] || fail "usr/bin/kova is not PIE: $(elf_type "$root/usr/bin/kova")"
! readelf --program-headers "$root/usr/bin/kova" | grep INTERP >/dev/null || fail "usr/bin/kova has an interpreter"
! readelf --dynamic "$root/usr/bin/kova" | grep NEEDED >/dev/null || fail "usr/bin/kova needs shared libraries"
[[ "$(elf_type "$root/usr/bin/kova-attach")" == DYN ]] || fail "usr/bin/kova-attach is not PIE"
# The shared library, by its SONAME, exports the C interface alone, every
# symbol of it in the symbols file that programs built against it depend by.
libdir="$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
readelf --dynamic "$libdir/libkova.so.0" | grep 'Library soname: \[libkova\.so\.0\]' >/dev/null ||
  fail "libkova.so.0 has no SONAME libkova.so.0"
exported="$(nm --dynamic --defined-only --format=just-symbols "$libdir/libkova.so.0" | sort)"
[[ "$exported" == *kova_start* ]] || fail "libkova.so.0 does not export kova_start"
! grep -v '^kova_' <<<"$exported" || fail "libkova.so.0 exports more than the kova_ functions"
listed="$(dpkg-deb --ctrl-tarfile "$lib" | tar -xO ./symbols | sed -n 's/^ \([^@]*\)@Base .*/\1/p' | sort)"
[[ "$listed" == "$exported" ]] || fail "libkova0's symbols file lists: $listed"
# The static library is stripped of its debug information, not of its symbols.
static_lib="$libdir/libkova_client.a"
! readelf --section-headers --wide "$static_lib" | grep '\.debug_' >/dev/null ||
  fail "libkova_client.a has debug information"
nm --defined-only "$static_lib" | grep ' T kova_start$' >/dev/null || fail "libkova_client.a lost kova_start"
# Each package's copyright file is machine-readable, under the Expat (MIT) license.
for package in kova libkova0 libkova-dev; do
  copyright="$root/usr/share/doc/$package/copyright"
  [[ "$(head -1 "$copyright")" == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "$package's copyright file is not machine-readable"
  grep -qx 'License: Expat' "$copyright" || fail "$package's copyright file names no Expat license"
done
# The changelog is dated with the commit, not with the build.
if [[ -n "$commit_time" ]]; then
  changelog_date="$(zcat "$root/usr/share/doc/kova/changelog.Debian.gz" | sed -n 's/^ -- .*>  //p')"
  [[ "$(date -d "$changelog_date" +%s)" == "$commit_time" ]] ||
    fail "changelog dated '$changelog_date', the commit $(date -u -d "@$commit_time")"
elif [[ "${CI:-}" == true ]]; then
  fail "the source is not a git checkout: the changelog's date cannot be checked"
fi

# The wheel holds the packaged launcher itself, and the LICENSE; the sdist
# the LICENSE as a file.
unzip -p "$wheel" kova/bin/kova | cmp - "$root/usr/bin/kova" || fail "the wheel's launcher is not the package's"
unzip -p "$wheel" "kova-$version.dist-info/LICENSE" | cmp - "$source_dir/LICENSE" || fail "the wheel lacks the LICENSE"
tar -xzOf "$build/python/dist/kova-$version.tar.gz" "kova-$version/LICENSE" | cmp - "$source_dir/LICENSE" ||
  fail "the sdist lacks the LICENSE"

# kova-attach runs the kova beside it.
out="$(timeout 30 "$root/usr/bin/kova-attach" /bin/echo attach-from-package </dev/null)"
[[ "$out" == *attach-from-package* ]] || fail "packaged kova-attach printed: $out"

# run_consumer BINARY: the example started through the packaged launcher.
run_consumer() {
  local out status=0
  out="$(timeout 30 "$1" --kova "$root/usr/bin/kova" -- /bin/sh -c 'echo "packaged on $(tty)"; exit 5' \
         </dev/null)" || status=$?
  [[ "$status" == 5 && "$out" =~ ^packaged\ on\ /dev/pts/[0-9]+$'\r'$ ]] ||
    fail "$1 ended with $status: $out"
}

# find_package, with the version file: any 0.x at least as old as this one
# is found (the C interface's promise within 0.x), a later one is not.
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(kova-client \${WANTED} REQUIRED)
add_executable(consumer $source_dir/examples/client_example.cpp)
target_link_libraries(consumer PRIVATE kova::client)
CMAKE
step find-package cmake -S "$work/consumer" -B "$work/consumer-build" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$root/usr" -DWANTED="$version"
step find-package-build cmake --build "$work/consumer-build"
run_consumer "$work/consumer-build/consumer"
# WANTED:found (1) or not (0)
for case in 0:1 0.1:1 0.1...\<1:1 1:0 99:0; do
  wanted="${case%:*}" found=0
  cmake -S "$work/consumer" -B "$work/consumer-wants" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DWANTED="$wanted" >"$work/find-package-wants.log" 2>&1 </dev/null && found=1
  rm -rf "$work/consumer-wants"
  [[ "$found" == "${case##*:}" ]] || { cat "$work/find-package-wants.log"; fail "find_package(kova-client $wanted) found $found"; }
done

# pkg-config: the files name the paths the packages install to, and are read
# from the scratch root with PKG_CONFIG_SYSROOT_DIR.
export PKG_CONFIG_PATH="$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig"
[[ "$(pkg-config --modversion kova-client)" == "$version" ]] || fail "pkg-config version"
for pc in kova-client kova; do
  paths="$(pkg-config --variable=includedir "$pc") $(pkg-config --variable=libdir "$pc")"
  [[ "$paths" == "/usr/include /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ]] ||
    fail "$pc.pc gives the paths $paths"
done
export PKG_CONFIG_SYSROOT_DIR="$root"
# shellcheck disable=SC2046
step pkg-config "$cxx" -std=c++20 -o "$work/consumer-pc" "$source_dir/examples/client_example.cpp" \
  $(pkg-config --cflags --libs kova-client)
run_consumer "$work/consumer-pc"
# The C interface from C, with pkg-config's flags alone.
# shellcheck disable=SC2046
step c-consumer "$cc" -o "$work/consumer-c" "$source_dir/client/tests/c_api_test.c" \
  $(pkg-config --cflags --libs kova-client)
step c-consumer-run "$work/consumer-c" "$root/usr/bin/kova"
# And linked against the shared library (pkg-config's kova), which it loads.
# shellcheck disable=SC2046
step c-consumer-shared "$cc" -o "$work/consumer-c-shared" "$source_dir/client/tests/c_api_test.c" \
  $(pkg-config --cflags --libs kova)
readelf --dynamic "$work/consumer-c-shared" | grep 'Shared library: \[libkova\.so\.0\]' >/dev/null ||
  fail "the C consumer built with pkg-config's kova does not load libkova.so.0"
step c-consumer-shared-run env LD_LIBRARY_PATH="$libdir" "$work/consumer-c-shared" "$root/usr/bin/kova"
unset PKG_CONFIG_SYSROOT_DIR

# cpack in a tree configured for the default prefix says what to run.
step configure-plain cmake -S "$source_dir" -B "$work/plain" -G Ninja -DKOVA_MINIMAL=ON "${cmake_args[@]}"
if (cd "$work/plain" && cpack -G DEB) >"$work/cpack-plain.log" 2>&1 </dev/null; then
  fail "cpack made packages from a tree for /usr/local"
fi
grep 'packaging/build-debs' "$work/cpack-plain.log" >/dev/null ||
  { cat "$work/cpack-plain.log"; fail "cpack in a tree for /usr/local did not name packaging/build-debs"; }
rm -rf "$work"
echo "check_packages: kova, libkova0, libkova-dev $version-1 and the wheel built twice alike, lintian clean, consumers ran"
