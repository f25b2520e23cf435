# Turns a list of asset files into one generated C++ source that holds their
# bytes, so pages and script modules ship inside the binary while the tree
# keeps them as ordinary files that tests can read too.
#
#   fw_embed(<target> <name> BASE <dirs...> FILES <files...>)
#
# produces embedded_<name>.cpp defining
#   std::optional<std::string_view> embedded_<name>(std::string_view relative_path)
#   std::span<const EmbeddedFile> embedded_<name>_all()
# where relative_path is the file's path below the first BASE folder that holds it, with
# forward slashes (a second folder holds the assets that the build generates).
function(fw_embed target name)
  cmake_parse_arguments(ARG "" "" "BASE;FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} "-DBASE=${ARG_BASE}"
            "-DFILES=${ARG_FILES}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    DEPENDS ${ARG_FILES} "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    COMMENT "Embedding ${name} assets"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Every generated table uses the same short names, so none shares a unity build's unit.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Joins browser script files, in the order given, into one classic script that runs
# them in one private scope, for pages that load a script with a plain script tag and
# use what it defines at once (no import, no bundler at run time).
#
#   fw_join_script(<output> FILES <files...>)
#
# Every file of FOLDER's top level must be named, so that a new file is not left out.
function(fw_join_script output)
  cmake_parse_arguments(ARG "" "FOLDER" "FILES" ${ARGN})
  file(GLOB present CONFIGURE_DEPENDS "${ARG_FOLDER}/*.js")
  foreach(file IN LISTS present)
    if(NOT file IN_LIST ARG_FILES)
      message(FATAL_ERROR "fw_join_script: ${file} is not in the list of ${output}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${output}" "-DFILES=${ARG_FILES}"
            -P "${PROJECT_SOURCE_DIR}/cmake/join_script_gen.cmake"
    DEPENDS ${ARG_FILES} "${PROJECT_SOURCE_DIR}/cmake/join_script_gen.cmake"
    COMMENT "Joining ${output}"
    VERBATIM)
endfunction()
