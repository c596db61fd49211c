# cmake -DCA=... -DPUB=... -DOUT=... -P embed_gen.cmake
function(to_array file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()
to_array("${CA}" ca)
to_array("${PUB}" pub)
file(WRITE "${OUT}.new" "// Generated from ${CA} and ${PUB}.\n#include \"embed.h\"\n"
  "namespace brindel {\nnamespace {\nconst unsigned char ca[] = {${ca}};\nconst unsigned char pub[] = {${pub}};\n}\n"
  "const std::string_view embeddedCA(reinterpret_cast<const char*>(ca), sizeof ca);\n"
  "const std::string_view embeddedPublicKey(reinterpret_cast<const char*>(pub), sizeof pub);\n}\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
