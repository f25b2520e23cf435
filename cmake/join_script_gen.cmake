# Script half of fw_join_script: the files one after the other inside one function
# scope in strict mode, each marked with its name, so that what one file declares is
# seen by the others and by nothing outside.
set(text "/* Joined at build time from one file per concern; each part begins with its name. */\n(function () {\n'use strict';\n")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" part)
  string(APPEND text "\n// ==== ${name}\n\n${part}")
endforeach()
string(APPEND text "})();\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
