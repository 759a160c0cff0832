# Shared by the scripts in this folder: package list, ccache settings, build helpers.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
    # toolchain
    cmake ninja-build ccache g++ pkg-config curl
    # JUCE and what its modules link on Linux
    juce-modules-source juce-tools libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev mesa-common-dev
    # engine dependencies
    libcurl4-openssl-dev libssl-dev libsqlite3-dev libeigen3-dev nlohmann-json3-dev zlib1g-dev libfftw3-dev libsoxr-dev
    # the FLAC and Ogg Vorbis codecs that Debian's JUCE leaves out
    libflac-dev libvorbis-dev libogg-dev
    # tests, benchmarks and their oracles
    googletest libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth python3 python3-numpy python3-scipy python3-torch sox openssl
    # real keyboard and pointer input on the UI tests' display
    xdotool
    # the audio tests' server (the dummy driver: no sound card) and its tools
    jackd2
    # draws the interface's bitmaps at build time (tools/resources/make_images.py)
    python3-pil
    locales
)

install_missing_packages() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The parameter-text tests check that a comma-decimal user locale changes
# nothing. Generates de_DE.UTF-8 when it is missing; says why and returns 1
# when that fails.
test_locale_installed() {
    # Not grep -q: it may stop reading early and fail the pipe under pipefail.
    locale -a 2>/dev/null | grep -i '^de_DE\.utf-\?8$' >/dev/null
}

ensure_test_locale() {
    test_locale_installed && return 0
    local sudo="" output status=0
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    output=$($sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>&1) || status=$?
    # localedef may warn with status 1 and still add the locale: the list decides.
    test_locale_installed && return 0
    echo "Could not generate the de_DE.UTF-8 locale (localedef status $status): ${output:-no output}" >&2
    return 1
}

# The UI tests' display: one Xvfb server for a whole test run. Exports
# DISPLAY for what follows; stop_test_display ends the server. Says why and
# returns 1 when it cannot start (the tests that need it then skip, or fail
# when CI is set).
start_test_display() {
    local ready
    ready=$(mktemp)
    # -displayfd: the server picks a free display and writes its number once
    # it accepts connections.
    # -noreset keeps the atoms below when the last client disconnects.
    Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$ready" >/dev/null 2>&1 &
    TEST_DISPLAY_PID=$!
    TEST_DISPLAY_BEFORE="${DISPLAY-}"
    local waited=0
    until grep -q '^[0-9][0-9]*$' "$ready" 2>/dev/null; do
        if ! kill -0 "$TEST_DISPLAY_PID" 2>/dev/null || [ $waited -ge 100 ]; then
            echo "Xvfb did not start: the UI tests that need a display will skip" >&2
            stop_test_display
            rm -f "$ready"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    export DISPLAY=":$(head -n 1 "$ready")"
    rm -f "$ready"
    # There is no window manager, so the ICCCM atoms it would make do not
    # exist, and JUCE (which installs no X error handler inside a host or a
    # test) reads a window property by one of them; Xlib's default handler
    # would then end the process. Made once here, they last with the server.
    /usr/bin/python3 - <<'PY' || echo "Could not make the window manager atoms on $DISPLAY" >&2
import ctypes
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
display = x11.XOpenDisplay(None)
if not display:
    raise SystemExit(1)
for name in (b"WM_STATE", b"WM_PROTOCOLS", b"WM_DELETE_WINDOW", b"WM_TAKE_FOCUS", b"WM_CHANGE_STATE"):
    x11.XInternAtom(ctypes.c_void_p(display), name, 0)
x11.XCloseDisplay(ctypes.c_void_p(display))
PY
}

stop_test_display() {
    if [ -n "${TEST_DISPLAY_PID:-}" ]; then
        kill "$TEST_DISPLAY_PID" 2>/dev/null || true
        wait "$TEST_DISPLAY_PID" 2>/dev/null || true
        TEST_DISPLAY_PID=""
        # The display's number is free again and the next Xvfb on the machine
        # may take it: later steps must not reach that stranger's display.
        if [ -n "${TEST_DISPLAY_BEFORE:-}" ]; then
            export DISPLAY="$TEST_DISPLAY_BEFORE"
        else
            unset DISPLAY
        fi
    fi
}

# The audio tests' JACK server: one server with the dummy driver (no sound
# card) for a whole test run, under a name of its own so that it meets no
# other server on the machine. Exports JACK_DEFAULT_SERVER (the clients find
# it by that name), JACK_NO_AUDIO_RESERVATION (no D-Bus device reservation)
# and JACK_NO_START_SERVER (no client starts a server of its own);
# stop_test_audio_server ends it. Says why and returns 1 when it cannot
# start (the tests that need it then skip, or fail when CI is set).
start_test_audio_server() {
    if ! command -v jackd >/dev/null 2>&1; then
        echo "jackd is missing: the audio tests will skip" >&2
        return 1
    fi
    local name="gravelume-test-$$-$RANDOM" waited=0
    export JACK_DEFAULT_SERVER="$name"
    export JACK_NO_AUDIO_RESERVATION=1
    export JACK_NO_START_SERVER=1
    jackd --no-realtime -n "$name" -d dummy -r 48000 -p 256 -C 2 -P 2 >/dev/null 2>&1 &
    TEST_AUDIO_SERVER_PID=$!
    until jack_lsp >/dev/null 2>&1; do
        if ! kill -0 "$TEST_AUDIO_SERVER_PID" 2>/dev/null || [ $waited -ge 100 ]; then
            echo "jackd did not start: the audio tests will skip" >&2
            stop_test_audio_server
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# TERM, then KILL after 5 s: with clients connected jackd may take longer
# than 3 s to leave.
stop_test_audio_server() {
    if [ -n "${TEST_AUDIO_SERVER_PID:-}" ]; then
        kill -TERM "$TEST_AUDIO_SERVER_PID" 2>/dev/null || true
        local waited=0
        while kill -0 "$TEST_AUDIO_SERVER_PID" 2>/dev/null && [ $waited -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        kill -KILL "$TEST_AUDIO_SERVER_PID" 2>/dev/null || true
        wait "$TEST_AUDIO_SERVER_PID" 2>/dev/null || true
        TEST_AUDIO_SERVER_PID=""
    fi
}

# A fresh clone in another folder reuses the cache of this one.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

JOBS="${JOBS:-$(nproc)}"

# build_tree <dir> <cmake args...>: configure and build everything.
# With BUILD_TARGETS set (space-separated), only those targets are built.
build_tree() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
    # shellcheck disable=SC2086
    cmake --build "$ROOT/$dir" -j "$JOBS" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}

release_build() {
    build_tree build/release -DCMAKE_BUILD_TYPE=Release -DGRAVELUME_BUILD_TESTS=OFF -DGRAVELUME_BUILD_BENCH=ON
}

STANDALONE="$ROOT/build/release/Gravelume_artefacts/Release/Standalone/Gravelume"
ASAN_VST3="$ROOT/build/asan/Gravelume_artefacts/Debug/VST3/Gravelume.vst3"

# sanitizer_preload address: what LD_PRELOAD needs for a program built without
# sanitizers (pluginval) to load a sanitized plug-in: the runtime first, and
# the C++ library, whose exception functions the runtime wraps (the program
# links its own copy statically, so the runtime would not find them).
sanitizer_preload() {
    echo "$(g++ -print-file-name=lib${1/address/asan}.so) $(g++ -print-file-name=libstdc++.so)"
}
