# The plug-in target "Gravelume" (JUCE's shared code: every module compiled once)
# and its Standalone and VST3 wrappers. AAX is not built: its SDK is not available here.

juce_add_plugin(Gravelume
    COMPANY_NAME "QDX"
    PRODUCT_NAME "Gravelume"
    VERSION "${PROJECT_VERSION}"
    FORMATS Standalone VST3
    PLUGIN_MANUFACTURER_CODE Qdxa
    PLUGIN_CODE Grvl
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE
    COPY_PLUGIN_AFTER_BUILD FALSE
    VST3_CATEGORIES Fx Distortion)

# Debian's JUCE comes without its bundled FLAC and Ogg Vorbis sources: its
# readers compile against the system's codec headers and link these libraries.
find_package(PkgConfig REQUIRED)
pkg_check_modules(gravelume_codecs REQUIRED IMPORTED_TARGET flac vorbisenc vorbisfile vorbis ogg)

# The JUCE configuration. PUBLIC so that everything compiled against JUCE's
# headers (engine libraries, tests, tools) sees the same settings.
target_compile_definitions(Gravelume PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISABLE_JUCE_VERSION_PRINTING=1
    # The program's one version (the VERSION file), read through core/programVersion.h.
    GRAVELUME_VERSION="${PROJECT_VERSION}")
# A tree that builds the tests also hosts VST3 plug-ins: a test program loads
# the built VST3 in a host that links this same library, so JUCE is not
# compiled a second time in another configuration. (JUCE's VST3 wrapper then
# shares the hosting code's copy of the SDK.) The plug-in of a tree without
# tests, the release one, carries no hosting code.
if(GRAVELUME_BUILD_TESTS)
    target_compile_definitions(Gravelume PUBLIC JUCE_PLUGINHOST_VST3=1)
endif()

target_link_libraries(Gravelume
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_formats
        juce::juce_gui_extra
        PkgConfig::gravelume_codecs
    PUBLIC
        juce::juce_recommended_warning_flags)
# The engine's transforms are FFTW's (dsp/convolution/realFft.h); only the
# benchmarks compare them with JUCE's own FFT, so only a tree that builds them
# compiles juce_dsp.
if(GRAVELUME_BUILD_BENCH)
    target_link_libraries(Gravelume PRIVATE juce::juce_dsp)
endif()
# Not juce::juce_recommended_config_flags: its "-g -O0" / "-O3" repeat CMake's
# own per-configuration flags, and its "-g" would come after them and undo the
# lighter debug information of the sanitizer trees (cmake/Toolchain.cmake).

# JUCE's own sources are not ours to fix: their warnings (GCC 12 finds many in
# JUCE's ListenerList) would only bury those of our code.
# Nor are their undefined-behaviour checks, which would double the time the
# sanitizer trees take to compile them: JUCE keeps AddressSanitizer's checks
# there, and our code keeps both.
file(GLOB gravelume_juce_sources "${JUCE_MODULES_DIR}/*/*.cpp")
set(gravelume_juce_options -w)
if(GRAVELUME_SANITIZE MATCHES "undefined")
    list(APPEND gravelume_juce_options -fno-sanitize=undefined)
endif()
set_source_files_properties(${gravelume_juce_sources} PROPERTIES COMPILE_OPTIONS "${gravelume_juce_options}")

# Everything that includes JUCE headers outside the plug-in target links this:
# the plug-in target's include paths and defines, without its sources.
add_library(gravelume_juce_headers INTERFACE)
target_include_directories(gravelume_juce_headers SYSTEM INTERFACE
    "$<TARGET_PROPERTY:Gravelume,INCLUDE_DIRECTORIES>")
target_compile_definitions(gravelume_juce_headers INTERFACE
    "$<TARGET_PROPERTY:Gravelume,COMPILE_DEFINITIONS>")

# The standalone program is our own application (src/standalone/host), not
# JUCE's stock one: JUCE's wrapper still supplies main(), and the file that
# starts our application joins the program itself. The host's library is
# linked in src/CMakeLists.txt; the plug-ins never see either.
target_compile_definitions(Gravelume_Standalone PRIVATE JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP=1)
target_sources(Gravelume_Standalone PRIVATE "${PROJECT_SOURCE_DIR}/src/standalone/host/gravelumeStandaloneMain.cpp")
