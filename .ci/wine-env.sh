# Sourced by scripts that run Windows test programs: a private wine prefix with a persistent
# server, started with stdio on /dev/null so that no test inherits a pipe it holds open.
export WINEDEBUG=-all WINEARCH=win64 WINEPREFIX=${WINEPREFIX:-/tmp/wine-$(id -u)-kelto}
export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d"
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 wineboot -u </dev/null >/dev/null 2>&1
