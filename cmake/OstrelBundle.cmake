# ostrel_bundle(<target> DIRECTORY <dir> TARGET_TRIPLE <triple>
#               [FILES <name> <source>...] [PROGRAMS <name> <source>...]
#               [TEXTS <name> <text>...] [DEPENDS <targets or files>...])
#
# Lays out a folder that a program verifies before it runs anything from it:
# every entry under its relative <name>, and manifest.json listing each
# entry's SHA-256 (64 lower-case hexadecimal digits), computed at build time
# from the bytes laid out. FILES are copied; PROGRAMS (large executables such
# as node and the native host) are hard-linked where the file system allows
# it, else copied; TEXTS are files of the given text. Sources may be
# generator expressions ($<TARGET_FILE:…>). Files of the folder that no entry
# names are removed, so nothing stale is left for a check to trip on.
function(ostrel_bundle target)
  cmake_parse_arguments(ARG "" "DIRECTORY;TARGET_TRIPLE" "FILES;PROGRAMS;TEXTS;DEPENDS" ${ARGN})
  if(NOT ARG_DIRECTORY OR NOT ARG_TARGET_TRIPLE)
    message(FATAL_ERROR "ostrel_bundle(${target}): DIRECTORY and TARGET_TRIPLE are required")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.bundle)
  set(entries "")
  set(depends ${ARG_DEPENDS})

  foreach(kind IN ITEMS FILES PROGRAMS TEXTS)
    set(items ${ARG_${kind}})
    list(LENGTH items count)
    math(EXPR odd "${count} % 2")
    if(odd)
      message(FATAL_ERROR "ostrel_bundle(${target}): ${kind} takes <name> <value> pairs")
    endif()
    while(items)
      list(POP_FRONT items name value)
      if(kind STREQUAL "TEXTS")
        # Written at configure time, and only when it changed, so an
        # unchanged text does not lay the folder out again.
        set(source ${work}/texts/${name})
        set(previous "")
        if(EXISTS ${source})
          file(READ ${source} previous)
        endif()
        if(NOT previous STREQUAL "${value}")
          file(WRITE ${source} "${value}")
        endif()
        string(APPEND entries "copy\t${name}\t${source}\n")
        list(APPEND depends ${source})
      elseif(kind STREQUAL "PROGRAMS")
        string(APPEND entries "link\t${name}\t${value}\n")
        list(APPEND depends ${value})
      else()
        string(APPEND entries "copy\t${name}\t${value}\n")
        list(APPEND depends ${value})
      endif()
    endwhile()
  endforeach()

  file(GENERATE OUTPUT ${work}/entries.txt CONTENT "${entries}")
  set(manifest ${ARG_DIRECTORY}/manifest.json)
  add_custom_command(
    OUTPUT ${manifest}
    COMMAND ${CMAKE_COMMAND} -DENTRIES=${work}/entries.txt -DDIRECTORY=${ARG_DIRECTORY}
            -DTARGET_TRIPLE=${ARG_TARGET_TRIPLE} -P ${PROJECT_SOURCE_DIR}/cmake/bundle_layout.cmake
    DEPENDS ${depends} ${work}/entries.txt ${PROJECT_SOURCE_DIR}/cmake/bundle_layout.cmake
    COMMENT "Laying out ${ARG_DIRECTORY}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${manifest})
endfunction()
