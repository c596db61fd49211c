# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<variable> -DHEADER=<include> -P embed_text.cmake
# One file as a std::string_view named NAME (namespace brindel), its bytes as they are.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.new" "// Generated from ${IN}.\n#include \"${HEADER}\"\n"
  "namespace brindel {\nnamespace {\nconst unsigned char bytes[] = {${bytes}0x00};\n}\n"
  "const std::string_view ${NAME}(reinterpret_cast<const char*>(bytes), sizeof bytes - 1);\n}\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
