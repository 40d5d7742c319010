# Run at every build (cmake -P): writes the version source only when its text
# changes, so an unchanged commit rebuilds nothing.
#   -DSOURCE_DIR=<tree> -DPROJECT_VERSION=<x.y.z> -DIN=<template> -DOUT=<file>
set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head)
    set(commit ${head})
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND changes)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
set(KELM_BUILD_VERSION "${PROJECT_VERSION}-${commit}")
configure_file(${IN} ${OUT} @ONLY)
