#!/usr/bin/env bash
# The install tree and the Debian package, proven from outside:
#   package-test.sh BUILD_DIR VERSION PYTHON
# 1. cmake --install into a temporary prefix: the files users and the desktop need are there, the
#    menu entry passes desktop-file-validate, the service runs --headless with a long stop.
# 2. cpack -G DEB: the package is named tandrel-agent_VERSION_<arch>.deb, lists the same files
#    under /usr, has computed dependencies and a maintainer.
# 3. The package unpacked with dpkg-deb -x runs --version and a short headless build against
#    the fake build server from there (tests/headless/agent_binary.py).
set -u
build=${1:?usage: package-test.sh BUILD_DIR VERSION PYTHON}
version=${2:?usage: package-test.sh BUILD_DIR VERSION PYTHON}
python=${3:-python3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

# Width and height of a PNG file, from its header.
png_size() {
  "$python" -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}

# The files both the install tree and the package must hold, relative to the prefix.
expected=(
  bin/tandrel-agent
  bin/tandrel-agent-headless
  share/tandrel-agent/tandrel-agent.xrc
  share/tandrel-agent/sample-config-mac.xml
  share/tandrel-agent/runtime/tandrel_rspec_formatter.rb
  share/tandrel-agent/locale/ja/LC_MESSAGES/tandrel_agent.mo
  share/applications/tandrel-agent.desktop
  share/icons/hicolor/48x48/apps/tandrel-agent.png
  share/icons/hicolor/256x256/apps/tandrel-agent.png
  lib/systemd/user/tandrel-agent.service
  share/doc/tandrel-agent/README.md
)

check_service() { # check_service FILE PREFIX
  local unit=$1 prefix=$2
  grep -qxF "ExecStart=$prefix/bin/tandrel-agent --headless" "$unit" || fail "$unit: ExecStart is not $prefix/bin/tandrel-agent --headless"
  grep -qx "Restart=on-failure" "$unit" || fail "$unit: no Restart=on-failure"
  grep -qx "KillSignal=SIGTERM" "$unit" || fail "$unit: no KillSignal=SIGTERM"
  local stop
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
  [ -n "$stop" ] && [ "$stop" -gt 3610 ] || fail "$unit: TimeoutStopSec '$stop' is not above the test time limit plus grace (3610 s)"
}

# ---- 1. install tree ---------------------------------------------------------------------
prefix="$work/prefix"
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  for f in "${expected[@]}"; do [ -f "$prefix/$f" ] || fail "install tree lacks $f"; done
  [ -x "$prefix/bin/tandrel-agent" ] || fail "installed program is not executable"
  desktop-file-validate "$prefix/share/applications/tandrel-agent.desktop" >"$work/dfv.log" 2>&1 ||
    fail "desktop-file-validate: $(cat "$work/dfv.log")"
  grep -qxF "Exec=$prefix/bin/tandrel-agent" "$prefix/share/applications/tandrel-agent.desktop" ||
    fail "the menu entry does not start $prefix/bin/tandrel-agent"
  check_service "$prefix/lib/systemd/user/tandrel-agent.service" "$prefix"
  for size in 48 256; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/tandrel-agent.png"
    [ -f "$icon" ] && { [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "$icon is $(png_size "$icon")"; }
  done
  out=$(env -u DISPLAY "$prefix/bin/tandrel-agent" --version 2>&1)
  [ "$out" = "Tandrel Agent $version" ] || fail "installed --version printed '$out'"
else
  fail "cmake --install failed: $(tail -5 "$work/install.log")"
fi

# ---- 2. the package ------------------------------------------------------------------------
arch=$(dpkg --print-architecture)
deb="$work/pkg/tandrel-agent_${version}_${arch}.deb"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
elif [ ! -f "$deb" ]; then
  fail "no package $deb (made: $(ls "$work/pkg"))"
else
  listing=$(dpkg-deb -c "$deb")
  for f in "${expected[@]}"; do
    grep -qE " \./usr/$f\$" <<<"$listing" || fail "dpkg-deb -c does not list /usr/$f"
  done
  grep -q " \./usr/local" <<<"$listing" && fail "the package holds files under /usr/local"
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in libwxgtk3.2 libwxbase3.2 libcurl4 libtinyxml2; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no description"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"

  # ---- 3. the unpacked package runs ----------------------------------------------------------
  unpacked="$work/unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  check_service "$unpacked/usr/lib/systemd/user/tandrel-agent.service" /usr
  out=$(env -u DISPLAY "$unpacked/usr/bin/tandrel-agent" --version 2>&1)
  [ "$out" = "Tandrel Agent $version" ] || fail "unpacked --version printed '$out'"
  "$python" "$root/tests/headless/agent_binary.py" headless --agent "$unpacked/usr/bin/tandrel-agent" \
    --server "$build/bin/fake-build-server" --tools "$root/tests/fixtures/tools" ||
    fail "the unpacked program's headless build"
fi

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test: all checks passed ($deb)"
