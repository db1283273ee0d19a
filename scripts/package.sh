#!/usr/bin/env bash
# Builds the Debian packages into build-release/packages/ and checks them: lintian must report no
# error, the packaged host must run its self-test and tell its version from an unpacked root, and
# each package must hold exactly the files that packaging/<package>.contents lists.
# Extra arguments go to the configure step (e.g. -DRH_RELAY_HOST=relay.example.org).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-release"
out="$dir/packages"
"$root/scripts/setup.sh"

# Debian's hardening flags (fortified functions, stack protector, full RELRO, bind now), without
# -g: the binaries are stripped anyway and debug information only slows the build down.
flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") | sed 's/\(^\| \)-g\( \|$\)/ /'; }
cppflags=$(flags CPPFLAGS)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DRH_BUILD_TESTS=OFF -DRH_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$cppflags $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$cppflags $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -rf "$out"
(cd "$dir" && cpack -G DEB -B "$out" >/dev/null)
shopt -s nullglob
debs=("$out"/*.deb)
((${#debs[@]} > 0)) || { echo "package: cpack made no package" >&2; exit 1; }

status=0
fail() { echo "package: $*" >&2; status=1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Depends Recommends | sed 's/^/   /'

  lintian_opts=(--tag-display-limit 0)
  [[ $(id -u) -ne 0 ]] || lintian_opts+=(--allow-root)
  lintian "${lintian_opts[@]}" "$deb" || fail "lintian reports errors in $name"

  # The file list: every file matches a line of the expected list, every line matches a file.
  # Lines are shell patterns; '#' starts a comment.
  expected="$root/packaging/$name.contents"
  mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's/^\.//' | sort)
  if [[ ! -f "$expected" ]]; then
    fail "no expected file list $expected"
  else
    mapfile -t patterns < <(grep -v '^\s*\(#\|$\)' "$expected")
    for file in "${files[@]}"; do
      matched=0
      for pattern in "${patterns[@]}"; do
        # shellcheck disable=SC2053  # the right side is a pattern on purpose
        [[ "$file" == $pattern ]] && { matched=1; break; }
      done
      ((matched)) || fail "$name holds $file, which $expected does not list"
    done
    for pattern in "${patterns[@]}"; do
      matched=0
      for file in "${files[@]}"; do
        # shellcheck disable=SC2053
        [[ "$file" == $pattern ]] && { matched=1; break; }
      done
      ((matched)) || fail "$name lacks $pattern, which $expected lists"
    done
  fi

  # The packaged program, run from where it was unpacked.
  unpacked="$work/$name"
  dpkg-deb -x "$deb" "$unpacked"
  if [[ "$name" == remote-host ]]; then
    host="$unpacked/usr/bin/remote-host"
    reported=$("$host" --version) || fail "remote-host --version failed"
    [[ "$reported" == "remote-host $version" ]] || fail "remote-host --version says '$reported', the package is $version"
    "$host" --self-test >/dev/null || fail "remote-host --self-test failed"
  fi
done

if ((status == 0)); then
  echo "package: ${#debs[@]} package(s) in $out passed lintian, the file lists and the run of remote-host"
fi
exit "$status"
