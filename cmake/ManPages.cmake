# Manual pages made from each program's --help and --version by help2man, so the page always
# says what the program does. Dated from the package changelog's entry (SOURCE_DATE_EPOCH), so
# the package builds the same every time. Not in the sanitizer and fuzzer builds: no package
# is made from them.
#   varnek_man_pages(PROGRAM "WHAT IT IS" ...)  -> ${CMAKE_BINARY_DIR}/man/PROGRAM.1.gz
set(VARNEK_MAN_DATE 1797595200)  # Fri, 18 Dec 2026 12:00:00 +0000
find_program(HELP2MAN help2man)
set(VARNEK_MAN_PAGES "")

function(varnek_man_pages)
  if(VARNEK_SANITIZE OR VARNEK_TSAN OR VARNEK_FUZZ)
    return()
  endif()
  if(NOT HELP2MAN)
    message(STATUS "help2man not found: no manual pages (apt-get install help2man)")
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(programs "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args program name)
    if(TARGET ${program})
      list(APPEND programs ${program})
      set(name_${program} "${name}")
    endif()
  endwhile()
  set(pages "")
  foreach(program ${programs})
    set(others ${programs})
    list(REMOVE_ITEM others ${program})
    list(TRANSFORM others APPEND " (1)")
    list(JOIN others ",\n.BR " see_also)
    file(CONFIGURE OUTPUT ${dir}/${program}.h2m CONTENT "[SEE ALSO]\n.BR ${see_also}\n")
    add_custom_command(OUTPUT ${dir}/${program}.1.gz
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VARNEK_MAN_DATE} NO_COLOR=1
        ${HELP2MAN} --no-info --section=1 "--name=${name_${program}}"
        --include=${dir}/${program}.h2m --output=${dir}/${program}.1 $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${dir}/${program}.1
      DEPENDS ${program} ${dir}/${program}.h2m
      COMMENT "Manual page of ${program}"
      VERBATIM)
    list(APPEND pages ${dir}/${program}.1.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  set(VARNEK_MAN_PAGES ${pages} PARENT_SCOPE)
endfunction()
