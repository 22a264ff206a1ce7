cmake_minimum_required(VERSION 3.25)
# Puts the page together in PAGE: index.html, naming the program (PROGRAM,
# its .js and .wasm), page.js and style.css by names that carry a hash of
# their content, and the udev rule (RULE), from the page's sources in WEB.
# A host or browser that keeps an old file then keeps it under its own name,
# and an index.html always gets the files it was built with: firmware and
# page never mix across releases. Only index.html must not be kept.
#
#   cmake -DPROGRAM=.../korvane_updater.js -DWEB=web -DRULE=... -DPAGE=... -P assemble_page.cmake
get_filename_component(_program_dir "${PROGRAM}" DIRECTORY)
file(MAKE_DIRECTORY "${PAGE}")
file(GLOB _old "${PAGE}/*")
set(_keep)

# Copies FILE into PAGE as STEM.HASH.EXTENSION and sets VARIABLE to the name.
function(hashed variable file stem extension)
  file(SHA256 "${file}" _sum)
  string(SUBSTRING "${_sum}" 0 12 _sum)
  set(_name "${stem}.${_sum}.${extension}")
  file(COPY_FILE "${file}" "${PAGE}/${_name}" ONLY_IF_DIFFERENT)
  set(${variable} "${_name}" PARENT_SCOPE)
  set(_keep ${_keep} "${PAGE}/${_name}" PARENT_SCOPE)
endfunction()

hashed(PROGRAM_JS "${_program_dir}/korvane_updater.js" korvane_updater js)
hashed(PROGRAM_WASM "${_program_dir}/korvane_updater.wasm" korvane_updater wasm)
hashed(PAGE_JS "${WEB}/page.js" page js)
hashed(STYLE_CSS "${WEB}/style.css" style css)
configure_file("${WEB}/index.html" "${PAGE}/index.html" @ONLY)
file(COPY_FILE "${RULE}" "${PAGE}/70-korvane-bootloader.rules" ONLY_IF_DIFFERENT)
list(APPEND _keep "${PAGE}/index.html" "${PAGE}/70-korvane-bootloader.rules")

# What an earlier build left under other names.
foreach(_file IN LISTS _old)
  if(NOT _file IN_LIST _keep)
    file(REMOVE "${_file}")
  endif()
endforeach()
