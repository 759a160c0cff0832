# The resources folder of the program, assembled in the build folder as
# <build>/Resources from three sources:
# - the committed tree resources/ (capture test signals, SVG icons);
# - the bitmaps that tools/resources/make_images.py draws (nothing binary is
#   committed for them);
# - the capture screens' sample loop, which tools/resources/make_sample_loop.py
#   synthesises (likewise not committed);
# - the interface font, fetched once by tools/resources/fetch_interface_font.sh
#   from its npm package and checked against its checksum.
# The assembled folder lives beside the program: a copy next to the built
# Standalone program and inside the VST3 bundle (Contents/Resources), and the
# same layout when installed. Tests read <build>/Resources directly.

set(GRAVELUME_RESOURCES "${PROJECT_SOURCE_DIR}/resources")
set(GRAVELUME_ASSEMBLED_RESOURCES "${PROJECT_BINARY_DIR}/Resources")
file(GLOB_RECURSE gravelume_resource_files CONFIGURE_DEPENDS "${GRAVELUME_RESOURCES}/*")

# Debian's python3, which sees Debian's numpy and PIL (a pyenv one may come first on PATH).
set(gravelume_python "/usr/bin/python3")
set(gravelume_make_images "${PROJECT_SOURCE_DIR}/tools/resources/make_images.py")
set(gravelume_make_sample_loop "${PROJECT_SOURCE_DIR}/tools/resources/make_sample_loop.py")
set(gravelume_fetch_font "${PROJECT_SOURCE_DIR}/tools/resources/fetch_interface_font.sh")

set(gravelume_generated_images "${PROJECT_BINARY_DIR}/resources-generated")
set(gravelume_images_stamp "${CMAKE_CURRENT_BINARY_DIR}/resources-images.stamp")
add_custom_command(OUTPUT "${gravelume_images_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${gravelume_generated_images}"
    COMMAND "${gravelume_python}" "${gravelume_make_images}" --output-dir "${gravelume_generated_images}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${gravelume_images_stamp}"
    DEPENDS "${gravelume_make_images}"
    COMMENT "Drawing the interface's bitmaps"
    VERBATIM)

set(gravelume_generated_audio "${PROJECT_BINARY_DIR}/resources-audio")
set(gravelume_audio_stamp "${CMAKE_CURRENT_BINARY_DIR}/resources-audio.stamp")
add_custom_command(OUTPUT "${gravelume_audio_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${gravelume_generated_audio}"
    COMMAND "${gravelume_python}" "${gravelume_make_sample_loop}" --output-dir "${gravelume_generated_audio}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${gravelume_audio_stamp}"
    DEPENDS "${gravelume_make_sample_loop}"
    COMMENT "Synthesising the capture sample loop"
    VERBATIM)

set(gravelume_font_folder "${PROJECT_BINARY_DIR}/resources-font")
set(gravelume_font_stamp "${CMAKE_CURRENT_BINARY_DIR}/resources-font.stamp")
add_custom_command(OUTPUT "${gravelume_font_stamp}"
    COMMAND "${gravelume_fetch_font}" "${gravelume_font_folder}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${gravelume_font_stamp}"
    DEPENDS "${gravelume_fetch_font}"
    COMMENT "Fetching the interface font"
    VERBATIM)

# Where JUCE puts the programs (named here, not asked of the targets: the
# targets depend on this copy).
set(gravelume_artefacts "${PROJECT_BINARY_DIR}/Gravelume_artefacts/$<CONFIG>")
set(gravelume_standalone_resources "${gravelume_artefacts}/Standalone/resources")
set(gravelume_vst3_resources "${gravelume_artefacts}/VST3/Gravelume.vst3/Contents/Resources")
set(gravelume_resources_stamp "${CMAKE_CURRENT_BINARY_DIR}/resources.stamp")

# Assembled and copied again whenever a source of it changes; a removed file
# is removed from the copies as well.
add_custom_command(OUTPUT "${gravelume_resources_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${GRAVELUME_ASSEMBLED_RESOURCES}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${GRAVELUME_RESOURCES}" "${GRAVELUME_ASSEMBLED_RESOURCES}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${gravelume_generated_images}" "${GRAVELUME_ASSEMBLED_RESOURCES}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${gravelume_generated_audio}" "${GRAVELUME_ASSEMBLED_RESOURCES}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${gravelume_font_folder}" "${GRAVELUME_ASSEMBLED_RESOURCES}/fonts"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${gravelume_standalone_resources}" "${gravelume_vst3_resources}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${GRAVELUME_ASSEMBLED_RESOURCES}" "${gravelume_standalone_resources}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${GRAVELUME_ASSEMBLED_RESOURCES}" "${gravelume_vst3_resources}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${gravelume_resources_stamp}"
    DEPENDS ${gravelume_resource_files} "${gravelume_images_stamp}" "${gravelume_audio_stamp}" "${gravelume_font_stamp}"
    COMMENT "Assembling the resources folder and copying it beside the programs"
    VERBATIM)
add_custom_target(gravelume_resources ALL DEPENDS "${gravelume_resources_stamp}")
add_dependencies(Gravelume_Standalone gravelume_resources)
add_dependencies(Gravelume_VST3 gravelume_resources)

# Installed: <prefix>/Gravelume/Gravelume with <prefix>/Gravelume/resources,
# and <prefix>/vst3/Gravelume.vst3 with its Contents/Resources.
install(TARGETS Gravelume_Standalone RUNTIME DESTINATION Gravelume)
install(DIRECTORY "${GRAVELUME_ASSEMBLED_RESOURCES}/" DESTINATION Gravelume/resources)
# The folder the service container reads (src/services/services.cpp): the
# same files under the prefix's shared data, where every deliverable finds them.
install(DIRECTORY "${GRAVELUME_ASSEMBLED_RESOURCES}/" DESTINATION share/QDX/Gravelume/Resources)
install(DIRECTORY "${gravelume_artefacts}/VST3/Gravelume.vst3" DESTINATION vst3 USE_SOURCE_PERMISSIONS)
