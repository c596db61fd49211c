# Windows-only parts of the build. The player gets one file: Brindel.exe, statically linked,
# windowed (no console opens; redirected standard streams still work), with its French
# version record, its icon and its application manifest.

enable_language(RC)

# Windows 10 and later; wide-character API; no min/max macros in the way of std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX)
# No MinGW runtime DLLs beside the program: libstdc++, libgcc and winpthread are linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# FILEVERSION takes four 16-bit numbers.
string(REPLACE "." ";" _brindel_version_parts "${BRINDEL_VERSION}")
list(LENGTH _brindel_version_parts _n)
if(_n LESS 2 OR _n GREATER 4)
  message(FATAL_ERROR "BRINDEL_VERSION doit avoir de 2 à 4 nombres séparés par des points : ${BRINDEL_VERSION}")
endif()
while(_n LESS 4)
  list(APPEND _brindel_version_parts 0)
  math(EXPR _n "${_n} + 1")
endwhile()
foreach(_part IN LISTS _brindel_version_parts)
  if(NOT _part MATCHES "^[0-9]+$" OR _part GREATER 65535)
    message(FATAL_ERROR "BRINDEL_VERSION : « ${_part} » n'est pas un nombre de 0 à 65535")
  endif()
endforeach()
list(JOIN _brindel_version_parts "," BRINDEL_VERSION_COMMAS)

# Texts of the version record, escaped for the resource compiler.
function(_brindel_rc_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
_brindel_rc_escape(BRINDEL_RC_TITLE "${BRINDEL_SERVER_TITLE}")
_brindel_rc_escape(BRINDEL_RC_VERSION "${BRINDEL_VERSION}")
set(BRINDEL_RC_DIR "${PROJECT_SOURCE_DIR}/launcher/resources")
configure_file("${BRINDEL_RC_DIR}/brindel.rc.in" "${CMAKE_BINARY_DIR}/generated/brindel.rc" @ONLY)
