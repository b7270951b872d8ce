# Writes OUTPUT, a C++ source that holds every web/*.html, *.css and *.js
# file of WEB_DIR as bytes (kaviokit/src/web/WebAssets.h), so the program
# serves its pages without files beside it. CMake only: no other tool.
file(GLOB files RELATIVE ${WEB_DIR} ${WEB_DIR}/*.html ${WEB_DIR}/*.css ${WEB_DIR}/*.js)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the compiler's and editors' lines short.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char asset${i}[] = {\n${bytes}0x00};\n")
  string(APPEND entries "        {\"${name}\", {reinterpret_cast<const char*>(asset${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from web/ by web/EmbedAssets.cmake; do not edit.\n#include \"web/WebAssets.h\"\n\nnamespace kavio::web {\nnamespace {\n${arrays}}  // namespace\n\nconst std::vector<WebAsset>& webAssets() {\n    static const std::vector<WebAsset> assets = {\n${entries}    };\n    return assets;\n}\n\n}  // namespace kavio::web\n")
# Rewritten only when it changes, so an untouched page costs no rebuild.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
