# Builds the trust material into the launcher: ca.crt and public.pem from BRINDEL_EMBED_DIR,
# or, when it is empty, from a development PKI that brindel-publish creates in the build folder.
set(BRINDEL_EMBED_CPP "${CMAKE_BINARY_DIR}/generated/embed_data.cpp")
if(BRINDEL_EMBED_DIR)
  set(BRINDEL_TRUST_DIR "${BRINDEL_EMBED_DIR}")
  set(BRINDEL_DEV_PKI OFF)
elseif(CMAKE_CROSSCOMPILING)
  # A cross build cannot run its own brindel-publish: a native one is built beside it, once,
  # at configure time, and makes the development PKI.
  set(BRINDEL_TRUST_DIR "${CMAKE_BINARY_DIR}/pki")
  set(BRINDEL_DEV_PKI OFF)
  if(NOT EXISTS "${BRINDEL_TRUST_DIR}/ca.crt" OR NOT EXISTS "${BRINDEL_TRUST_DIR}/public.pem")
    set(host "${CMAKE_BINARY_DIR}/host-tools")
    message(STATUS "PKI de développement : construction de brindel-publish natif dans ${host}")
    # The toolchain points pkg-config at the Windows libraries: not for the native build.
    set(clean_env "${CMAKE_COMMAND}" -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH
                  --unset=PKG_CONFIG_SYSROOT_DIR --unset=BRINDEL_MINGW_DEPS)
    execute_process(
      COMMAND ${clean_env} "${CMAKE_COMMAND}" -S "${PROJECT_SOURCE_DIR}" -B "${host}" -G "${CMAKE_GENERATOR}"
              -DCMAKE_BUILD_TYPE=Release -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF
      RESULT_VARIABLE rc OUTPUT_QUIET)
    if(rc EQUAL 0)
      execute_process(COMMAND ${clean_env} "${CMAKE_COMMAND}" --build "${host}" --target brindel-publish
                      RESULT_VARIABLE rc OUTPUT_QUIET)
    endif()
    if(rc EQUAL 0)
      execute_process(
        COMMAND "${host}/tools/brindel-publish" init --out "${BRINDEL_TRUST_DIR}"
                --files-host "${BRINDEL_FILES_HOST}" --realm-host "${BRINDEL_REALM_HOST}"
                --game-host "${BRINDEL_GAME_HOST}"
        RESULT_VARIABLE rc)
    endif()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "PKI de développement impossible à créer ; donner BRINDEL_EMBED_DIR (dossier de ca.crt et public.pem)")
    endif()
  endif()
else()
  set(BRINDEL_TRUST_DIR "${CMAKE_BINARY_DIR}/pki")
  set(BRINDEL_DEV_PKI ON)
endif()

function(brindel_embed_rule)
  set(ca "${BRINDEL_TRUST_DIR}/ca.crt")
  set(pub "${BRINDEL_TRUST_DIR}/public.pem")
  if(BRINDEL_DEV_PKI)
    add_custom_command(
      OUTPUT "${ca}" "${pub}"
      COMMAND brindel-publish init --out "${BRINDEL_TRUST_DIR}"
              --files-host "${BRINDEL_FILES_HOST}" --realm-host "${BRINDEL_REALM_HOST}"
              --game-host "${BRINDEL_GAME_HOST}"
      DEPENDS brindel-publish
      COMMENT "PKI de développement dans ${BRINDEL_TRUST_DIR}")
  endif()
  add_custom_command(
    OUTPUT "${BRINDEL_EMBED_CPP}"
    COMMAND "${CMAKE_COMMAND}" -DCA=${ca} -DPUB=${pub} -DOUT=${BRINDEL_EMBED_CPP}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    DEPENDS "${ca}" "${pub}" "${PROJECT_SOURCE_DIR}/cmake/embed_gen.cmake"
    COMMENT "Matériel de confiance embarqué")
endfunction()
