# The launcher page, one HTML file kept as itself in the tree, built into the program as one
# text (brindel::embeddedPage, ui/page.h); the program is rebuilt when the file changes.
#
# The page's Content-Security-Policy names its one inline script by its SHA-256 rather than
# allowing every inline script: a javascript: address, or any script that is not the page's
# own, never runs in the document that holds the launcher's bindings. The build computes the
# hash of the script as it stands in the file and refuses a page whose policy names another
# (the file carries the hash itself, so that it also works as it is in a browser).
#
# Included by the project: brindel_page_rule(). Run as a script (cmake -P) by that rule:
# checks the policy, then writes the generated source.
if(CMAKE_SCRIPT_MODE_FILE)
  # The SHA-256 in hexadecimal as the base64 text a policy writes.
  function(brindel_hex_base64 hex out)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" n)
    set(text "")
    set(at 0)
    while(at LESS n)
      math(EXPR left "${n} - ${at}")
      if(left GREATER 6)
        set(left 6)
      endif()
      string(SUBSTRING "${hex}" ${at} ${left} group)
      math(EXPR at "${at} + ${left}")
      # A group of 1 to 3 bytes, read as 24 bits; the missing bytes are zeros and '='.
      math(EXPR bits "0x${group} << (4 * (6 - ${left}))")
      math(EXPR chars "${left} / 2 + 1")
      foreach(shift 18 12 6 0)
        if(chars GREATER 0)
          math(EXPR index "(${bits} >> ${shift}) & 63")
          string(SUBSTRING "${alphabet}" ${index} 1 c)
          string(APPEND text "${c}")
          math(EXPR chars "${chars} - 1")
        else()
          string(APPEND text "=")
        endif()
      endforeach()
    endwhile()
    set(${out} "${text}" PARENT_SCOPE)
  endfunction()

  file(READ "${IN}" page)
  string(REGEX MATCHALL "<script" scripts "${page}")
  list(LENGTH scripts count)
  string(FIND "${page}" "<script>" open)
  string(FIND "${page}" "</script>" close)
  if(NOT count EQUAL 1 OR open LESS 0 OR close LESS open)
    message(FATAL_ERROR "page du launcher ${IN} : un seul script en ligne, <script>…</script>, est attendu")
  endif()
  math(EXPR from "${open} + 8")
  math(EXPR length "${close} - ${from}")
  string(SUBSTRING "${page}" ${from} ${length} script)
  string(SHA256 digest "${script}")
  brindel_hex_base64("${digest}" hash)
  set(wanted "script-src 'sha256-${hash}'")

  if(NOT page MATCHES "http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\"")
    message(FATAL_ERROR "page du launcher ${IN} : pas de politique de sécurité (Content-Security-Policy)")
  endif()
  set(policy "${CMAKE_MATCH_1}")
  string(REPLACE ";" "\n" directives "${policy}")
  string(REGEX MATCH "(^|\n) *script-src[^\n]*" directive "${directives}")
  string(STRIP "${directive}" directive)
  if(NOT directive STREQUAL wanted)
    message(FATAL_ERROR "page du launcher ${IN} : la politique de sécurité doit nommer le script de la page, "
                        "et lui seul, par son empreinte : « ${wanted} » au lieu de « ${directive} »")
  endif()

  include("${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake")
  return()
endif()

set(BRINDEL_PAGE "${PROJECT_SOURCE_DIR}/launcher/ui/page/launcher.html" CACHE FILEPATH "Page du launcher embarquée")
set(BRINDEL_PAGE_CPP "${CMAKE_BINARY_DIR}/generated/page_data.cpp")

function(brindel_page_rule)
  set(page "${BRINDEL_PAGE}")
  add_custom_command(
    OUTPUT "${BRINDEL_PAGE_CPP}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${page} -DOUT=${BRINDEL_PAGE_CPP} -DNAME=embeddedPage -DHEADER=ui/page.h
            -P "${PROJECT_SOURCE_DIR}/cmake/page.cmake"
    DEPENDS "${page}" "${PROJECT_SOURCE_DIR}/cmake/page.cmake" "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    COMMENT "Page du launcher embarquée")
endfunction()
