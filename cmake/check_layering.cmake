# The layering test of the code generator's stages (cmake -P). Every `#include "zel_codegen/..."` in a file of
# a stage must name a file of the same stage or of a stage it depends on, directly or through other stages.
# Checks, unit tests and benchmarks belong to no stage and may include any.
#
#   cmake -DTABLE=<stage table> -DSOURCE_ROOT=<codegen/src> -P check_layering.cmake
#
# The table is written at configure time from the zel_codegen_stage calls (cmake/ZelCodegenStage.cmake).
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED TABLE OR NOT DEFINED SOURCE_ROOT)
  message(FATAL_ERROR "usage: cmake -DTABLE=<stage table> -DSOURCE_ROOT=<source root> -P check_layering.cmake")
endif()
include(${TABLE})

# Stage of every file; a file listed in two stages is an error of its own.
set(problems "")
foreach(stage IN LISTS ZEL_STAGES)
  foreach(file IN LISTS ZEL_STAGE_FILES_${stage})
    string(MAKE_C_IDENTIFIER "${file}" key)
    if(DEFINED owner_${key})
      list(APPEND problems "${file}: listed in stages ${owner_${key}} and ${stage}")
    endif()
    set(owner_${key} ${stage})
  endforeach()
endforeach()

# Stages each stage may include: itself and everything it reaches through its dependencies.
foreach(stage IN LISTS ZEL_STAGES)
  set(reach ${stage})
  set(pending ${ZEL_STAGE_DEPS_${stage}})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND pending ${ZEL_STAGE_DEPS_${next}})
    endif()
  endwhile()
  set(allowed_${stage} ${reach})
endforeach()

foreach(stage IN LISTS ZEL_STAGES)
  foreach(file IN LISTS ZEL_STAGE_FILES_${stage})
    file(STRINGS ${SOURCE_ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"zel_codegen/")
    if(NOT includes)
      continue()
    endif()
    file(READ ${SOURCE_ROOT}/${file} text)
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" named "${include}")
      string(MAKE_C_IDENTIFIER "${named}" key)
      if(DEFINED owner_${key})
        set(target_stage ${owner_${key}})
        if(target_stage IN_LIST allowed_${stage})
          continue()
        endif()
      else()
        set(target_stage "")
      endif()
      # Line number: newlines before the include's first occurrence.
      string(FIND "${text}" "${include}" offset)
      string(SUBSTRING "${text}" 0 ${offset} before)
      string(REGEX MATCHALL "\n" newlines "${before}")
      list(LENGTH newlines line)
      math(EXPR line "${line} + 1")
      if(target_stage STREQUAL "")
        list(APPEND problems
             "codegen/src/${file}:${line}: stage ${stage} includes ${named}, which belongs to no stage")
      else()
        list(APPEND problems
             "codegen/src/${file}:${line}: stage ${stage} includes ${named} of stage ${target_stage}, which ${stage} does not depend on")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  foreach(problem IN LISTS problems)
    message(NOTICE "${problem}")
  endforeach()
  list(LENGTH problems count)
  message(FATAL_ERROR "layering: ${count} violation(s)")
endif()
list(LENGTH ZEL_STAGES count)
message(STATUS "layering: ${count} stages, every include names the same stage or one it depends on")
