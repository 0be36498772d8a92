# Turns a file into a C++ translation unit holding its bytes as one constant, byte for byte:
# -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=tessaly::ui -DSYMBOL=page_html
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
cmake_path(GET INPUT FILENAME input_name)
file(WRITE ${OUTPUT} "// Generated from ${input_name} at build time; do not edit.\n"
    "#include <cstddef>\n#include <string_view>\n"
    "namespace ${NAMESPACE} {\nnamespace {\nconstexpr char ${SYMBOL}_bytes[] = {${bytes} '\\0'};\n}\n"
    "extern const std::string_view ${SYMBOL}(${SYMBOL}_bytes, ${size});\n}\n")
