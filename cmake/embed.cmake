# Turns a list of asset files into one generated C++ source that holds their
# bytes, so pages and script modules ship inside the binary while the tree
# keeps them as ordinary files that tests can read too.
#
#   fw_embed(<target> <name> BASE <dir> FILES <files...>)
#
# produces embedded_<name>.cpp defining
#   std::optional<std::string_view> embedded_<name>(std::string_view relative_path)
#   std::span<const EmbeddedFile> embedded_<name>_all()
# where relative_path is the file's path below BASE with forward slashes.
function(fw_embed target name)
  cmake_parse_arguments(ARG "" "BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} -DBASE=${ARG_BASE}
            "-DFILES=${ARG_FILES}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    DEPENDS ${ARG_FILES} "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    COMMENT "Embedding ${name} assets"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Every generated table uses the same short names, so none shares a unity build's unit.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
