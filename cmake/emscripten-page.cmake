# The browser page's program and the page around it, for the web build: the
# shipped page (driver/ and web/) and the tests' own (tests/web/).

# korvane_web_program(TARGET DIR [SOURCES...]): the updater as a module that
# the page instantiates for each update, its run paused and resumed around
# every wait (Asyncify), left in DIR as korvane_updater.js and .wasm; SOURCES
# are linked ahead of the libraries, so that one may take the place of a
# library's member.
function(korvane_web_program target dir)
  add_executable(${target} "${PROJECT_SOURCE_DIR}/driver/main_web.cpp" ${ARGN})
  target_link_libraries(${target} PRIVATE korvane_driver korvane_link korvane_console korvane_sleep
                                          korvane_firmware_image)
  set(_stdio "${PROJECT_SOURCE_DIR}/console/stdio_web.js")
  target_link_options(${target} PRIVATE
    -sASYNCIFY -sMODULARIZE -sEXPORT_NAME=createKorvaneUpdater -sENVIRONMENT=web
    -sINVOKE_RUN=0 -sEXIT_RUNTIME=1 "-sEXPORTED_RUNTIME_METHODS=[callMain,ENV]"
    "SHELL:--js-library ${_stdio}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_stdio}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME korvane_updater RUNTIME_OUTPUT_DIRECTORY "${dir}")
endfunction()

# korvane_web_page(TARGET PROGRAM DIR): the page whole in DIR, with PROGRAM's
# files (web/assemble_page.cmake).
function(korvane_web_page target program dir)
  set(_web "${PROJECT_SOURCE_DIR}/web")
  set(_rule "${PROJECT_SOURCE_DIR}/tools/udev/70-korvane-bootloader.rules")
  add_custom_target(${target} ALL
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${program}>" "-DWEB=${_web}" "-DRULE=${_rule}"
            "-DPAGE=${dir}" -P "${_web}/assemble_page.cmake"
    DEPENDS ${program} "${_web}/index.html" "${_web}/page.js" "${_web}/style.css" "${_web}/assemble_page.cmake"
            "${_rule}"
    VERBATIM)
endfunction()
