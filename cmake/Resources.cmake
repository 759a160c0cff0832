# The resources folder (resources/ in the tree: the capture test signals, later
# fonts and images) lives beside the program: a copy next to the built
# Standalone program and inside the VST3 bundle (Contents/Resources), and the
# same layout when installed.

set(GRAVELUME_RESOURCES "${PROJECT_SOURCE_DIR}/resources")
file(GLOB_RECURSE gravelume_resource_files CONFIGURE_DEPENDS "${GRAVELUME_RESOURCES}/*")

# Where JUCE puts the programs (named here, not asked of the targets: the
# targets depend on this copy).
set(gravelume_artefacts "${PROJECT_BINARY_DIR}/Gravelume_artefacts/$<CONFIG>")
set(gravelume_standalone_resources "${gravelume_artefacts}/Standalone/resources")
set(gravelume_vst3_resources "${gravelume_artefacts}/VST3/Gravelume.vst3/Contents/Resources")
set(gravelume_resources_stamp "${CMAKE_CURRENT_BINARY_DIR}/resources.stamp")

# Copied again whenever a file of the folder changes; a removed file is removed
# from the copies as well.
add_custom_command(OUTPUT "${gravelume_resources_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${gravelume_standalone_resources}" "${gravelume_vst3_resources}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${GRAVELUME_RESOURCES}" "${gravelume_standalone_resources}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${GRAVELUME_RESOURCES}" "${gravelume_vst3_resources}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${gravelume_resources_stamp}"
    DEPENDS ${gravelume_resource_files}
    COMMENT "Copying resources beside the programs"
    VERBATIM)
add_custom_target(gravelume_resources ALL DEPENDS "${gravelume_resources_stamp}")
add_dependencies(Gravelume_Standalone gravelume_resources)
add_dependencies(Gravelume_VST3 gravelume_resources)

# Installed: <prefix>/Gravelume/Gravelume with <prefix>/Gravelume/resources,
# and <prefix>/vst3/Gravelume.vst3 with its Contents/Resources.
install(TARGETS Gravelume_Standalone RUNTIME DESTINATION Gravelume)
install(DIRECTORY "${GRAVELUME_RESOURCES}/" DESTINATION Gravelume/resources)
install(DIRECTORY "${gravelume_artefacts}/VST3/Gravelume.vst3" DESTINATION vst3 USE_SOURCE_PERMISSIONS)
