# The layering test of the code generator's stages (cmake -P). Every `#include "zel_codegen/..."` in a file of
# a stage must name a file of the same stage or of a stage it depends on, directly or through other stages.
# Checks, unit tests and benchmarks belong to no stage and may include any. A stage's file may not dodge
# that rule by declaring a type of a stage it does not depend on either: a forward declaration
# (`struct Name;` or `class Name;` on a line of its own) must name a type that some file of the same stage or
# of one it reaches defines, when any stage file defines a type of that name. The test matches names, not
# namespaces: a name defined in several stages passes when one of them is reachable.
#
#   cmake -DTABLE=<stage table> -DSOURCE_ROOT=<codegen/src> -P check_layering.cmake
#
# The table is written at configure time from the zel_codegen_stage calls (cmake/ZelCodegenStage.cmake).
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED TABLE OR NOT DEFINED SOURCE_ROOT)
  message(FATAL_ERROR "usage: cmake -DTABLE=<stage table> -DSOURCE_ROOT=<source root> -P check_layering.cmake")
endif()
include(${TABLE})

# The line of the first occurrence of `needle` in `text`: one more than the newlines before it.
function(line_of text needle out)
  string(FIND "${text}" "${needle}" offset)
  string(SUBSTRING "${text}" 0 ${offset} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines line)
  math(EXPR line "${line} + 1")
  set(${out} ${line} PARENT_SCOPE)
endfunction()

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

# A line opening `struct Name` or `class Name`; the name is the second group.
set(TYPE_HEAD "^[ \t]*(struct|class)[ \t]+([A-Za-z_][A-Za-z0-9_]*)")

# The lines of `file` that open a type head followed by `tail` (a regular expression), in `lines_out`, and
# the name that each of them gives, in `names_out`.
function(type_heads file tail lines_out names_out)
  file(STRINGS ${SOURCE_ROOT}/${file} lines REGEX "${TYPE_HEAD}[ \t]*${tail}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "${TYPE_HEAD}.*$" "\\2" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${lines_out} "${lines}" PARENT_SCOPE)
  set(${names_out} "${names}" PARENT_SCOPE)
endfunction()

# Stages defining each type name: a type head with its body or base list.
foreach(stage IN LISTS ZEL_STAGES)
  foreach(file IN LISTS ZEL_STAGE_FILES_${stage})
    type_heads(${file} "(final[ \t]*)?[:{]" definitions names)
    foreach(name IN LISTS names)
      if(NOT stage IN_LIST defined_${name})
        list(APPEND defined_${name} ${stage})
      endif()
    endforeach()
  endforeach()
endforeach()

# The forward declarations of `file` (a file of `stage`) that name a type defined in stages but none that
# `stage` reaches, appended to `problems`.
function(check_declarations stage file)
  type_heads(${file} ";" declarations names)
  foreach(declaration name IN ZIP_LISTS declarations names)
    if(NOT DEFINED defined_${name})
      continue()
    endif()
    set(reachable FALSE)
    foreach(owner IN LISTS defined_${name})
      if(owner IN_LIST allowed_${stage})
        set(reachable TRUE)
      endif()
    endforeach()
    if(NOT reachable)
      file(READ ${SOURCE_ROOT}/${file} text)
      line_of("${text}" "${declaration}" line)
      list(APPEND problems
           "codegen/src/${file}:${line}: stage ${stage} declares ${name}, defined only in stage(s) ${defined_${name}}, which ${stage} does not depend on")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# The includes of `file` (a file of `stage`) that name a file of no stage or of a stage that `stage` does
# not reach, appended to `problems`.
function(check_includes stage file)
  file(STRINGS ${SOURCE_ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"zel_codegen/")
  if(NOT includes)
    return()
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
    line_of("${text}" "${include}" line)
    if(target_stage STREQUAL "")
      list(APPEND problems
           "codegen/src/${file}:${line}: stage ${stage} includes ${named}, which belongs to no stage")
    else()
      list(APPEND problems
           "codegen/src/${file}:${line}: stage ${stage} includes ${named} of stage ${target_stage}, which ${stage} does not depend on")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

# Every forward declaration first, then every include.
foreach(check IN ITEMS check_declarations check_includes)
  foreach(stage IN LISTS ZEL_STAGES)
    foreach(file IN LISTS ZEL_STAGE_FILES_${stage})
      cmake_language(CALL ${check} ${stage} ${file})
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
message(STATUS "layering: ${count} stages, every include and forward declaration names the same stage or one it depends on")
