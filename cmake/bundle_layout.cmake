# Run by ostrel_bundle's build step:
#   cmake -DENTRIES=<file> -DDIRECTORY=<dir> -DTARGET_TRIPLE=<triple> -P bundle_layout.cmake
# ENTRIES holds one "<copy|link>\t<name>\t<source>" line per file. The
# manifest is written last, through a temporary sibling, so an interrupted
# layout leaves no manifest that vouches for files it never finished.
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${ENTRIES} lines)
set(manifest ${DIRECTORY}/manifest.json)
file(REMOVE ${manifest})
file(MAKE_DIRECTORY ${DIRECTORY})

set(names "")
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 1 name)
  list(APPEND names ${name})
endforeach()

# What no entry names goes: a file left by an earlier list is no part of the
# bundle and would only mislead a reader of the folder.
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${DIRECTORY} ${DIRECTORY}/*)
foreach(name IN LISTS present)
  if(NOT name IN_LIST names)
    file(REMOVE ${DIRECTORY}/${name})
  endif()
endforeach()

set(files "")
set(separator "")
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 kind)
  list(GET fields 1 name)
  list(GET fields 2 source)
  # The bundle holds regular files only (the programs refuse links), so a
  # source that is itself a link is followed to its file.
  file(REAL_PATH ${source} source)
  set(destination ${DIRECTORY}/${name})
  get_filename_component(parent ${destination} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(REMOVE ${destination})
  if(kind STREQUAL "link")
    file(CREATE_LINK ${source} ${destination} RESULT linked)
    if(NOT linked EQUAL 0)
      file(COPY_FILE ${source} ${destination})
    endif()
  else()
    file(COPY_FILE ${source} ${destination})
  endif()
  file(SHA256 ${destination} digest)
  string(APPEND files "${separator}\n    \"${name}\": \"${digest}\"")
  set(separator ",")
endforeach()

file(WRITE ${manifest}.tmp "{\n  \"buildVersion\": \"0.1.1\",\n  \"target\": \"${TARGET_TRIPLE}\",\n  \"optionalExtensionsBundled\": true,\n  \"files\": {${files}\n  }\n}\n")
file(RENAME ${manifest}.tmp ${manifest})
