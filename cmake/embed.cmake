# Builds the trust material into the launcher: ca.crt and public.pem from BRINDEL_EMBED_DIR,
# or, when it is empty, from a development PKI that brindel-publish creates in the build folder.
set(BRINDEL_EMBED_CPP "${CMAKE_BINARY_DIR}/generated/embed_data.cpp")
if(BRINDEL_EMBED_DIR)
  set(BRINDEL_TRUST_DIR "${BRINDEL_EMBED_DIR}")
  set(BRINDEL_DEV_PKI OFF)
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
