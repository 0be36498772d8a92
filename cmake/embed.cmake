# Turns a file into a C++ translation unit holding its bytes as one constant, byte for byte.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT} "// Generated from src/ui/page.html at build time; do not edit.\n"
    "#include <cstddef>\n#include <string_view>\n"
    "namespace tessaly::ui {\nnamespace {\nconstexpr char page_bytes[] = {${bytes} '\\0'};\n}\n"
    "extern const std::string_view page_html(page_bytes, ${size});\n}\n")
