# Writes a C++ source that carries text files as constant byte arrays, for texts the program
# serves or writes as they are (the viewer page). Run with cmake -P:
#   -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DINCLUDE=<header> -DTEXTS=<name>=<file>;<name>=<file>...
# Each <name> becomes `extern const std::string_view <name>;` of the header, defined here.
set(content "// Written by cmake/embed_texts.cmake from the files named below; do not edit.\n")
string(APPEND content "#include \"${INCLUDE}\"\n\nnamespace ${NAMESPACE} {\n")
foreach(entry ${TEXTS})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${file}" bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR length "${digits} / 2")
  # Every byte as an escape in one string literal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${bytes}")
  get_filename_component(shown "${file}" NAME)
  string(APPEND content "\n// ${shown}\nnamespace {\nconstexpr char ${name}_bytes[] =\n\"${bytes}\";\n}\n")
  string(APPEND content "extern const std::string_view ${name}(${name}_bytes, ${length});\n")
endforeach()
string(APPEND content "\n}  // namespace ${NAMESPACE}\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
