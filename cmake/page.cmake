# The launcher page, one HTML file kept as itself in the tree, built into the program as one
# text (brindel::embeddedPage, ui/page.h); the program is rebuilt when the file changes.
set(BRINDEL_PAGE "${PROJECT_SOURCE_DIR}/launcher/ui/page/launcher.html" CACHE FILEPATH "Page du launcher embarquée")
set(BRINDEL_PAGE_CPP "${CMAKE_BINARY_DIR}/generated/page_data.cpp")

function(brindel_page_rule)
  set(page "${BRINDEL_PAGE}")
  add_custom_command(
    OUTPUT "${BRINDEL_PAGE_CPP}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${page} -DOUT=${BRINDEL_PAGE_CPP} -DNAME=embeddedPage -DHEADER=ui/page.h
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    DEPENDS "${page}" "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    COMMENT "Page du launcher embarquée")
endfunction()
