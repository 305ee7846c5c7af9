# Stage libraries of the code generator.
#
#   zel_codegen_stage(<area> [DEPS <area>...] [LIBS <target>...])
#
# declares the static library `zel_codegen_<area>`, linked into the INTERFACE library `zel_codegen` that the
# executables link. DEPS names the stage areas this one builds on (declared before it, so the stages form no
# cycle); LIBS names libraries outside the code generator. The area's fragment, cmake/<area>.cmake, then
# lists the stage's sources and headers with `target_sources(zel_codegen_<area> PRIVATE ...)`: the layering
# test knows a file's stage from that list.
function(zel_codegen_stage area)
  cmake_parse_arguments(PARSE_ARGV 1 STAGE "" "" "DEPS;LIBS")
  if(STAGE_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zel_codegen_stage(${area}): unexpected arguments ${STAGE_UNPARSED_ARGUMENTS}")
  endif()
  set(target zel_codegen_${area})
  zel_add_library(${target})
  target_link_libraries(${target} PUBLIC zel_platform ${STAGE_LIBS})
  foreach(dependency IN LISTS STAGE_DEPS)
    if(NOT TARGET zel_codegen_${dependency})
      message(FATAL_ERROR "stage ${area} depends on ${dependency}, which is not a stage declared before it")
    endif()
    target_link_libraries(${target} PUBLIC zel_codegen_${dependency})
  endforeach()
  target_link_libraries(zel_codegen INTERFACE ${target})
  set_property(GLOBAL APPEND PROPERTY ZEL_CODEGEN_STAGES ${area})
  set_property(GLOBAL PROPERTY ZEL_CODEGEN_STAGE_DEPS_${area} ${STAGE_DEPS})
endfunction()

# Writes the stage table that the layering test reads: per stage its direct dependencies and its files, the
# files as they are included (`zel_codegen/...`, relative to `source_root`).
function(zel_codegen_write_stage_table output source_root)
  get_property(stages GLOBAL PROPERTY ZEL_CODEGEN_STAGES)
  set(content "# Generated from the zel_codegen_stage calls; do not edit.\nset(ZEL_STAGES ${stages})\n")
  foreach(area IN LISTS stages)
    get_property(dependencies GLOBAL PROPERTY ZEL_CODEGEN_STAGE_DEPS_${area})
    get_target_property(sources zel_codegen_${area} SOURCES)
    get_target_property(directory zel_codegen_${area} SOURCE_DIR)
    set(files "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE OUTPUT_VARIABLE absolute)
      cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${source_root} OUTPUT_VARIABLE relative)
      list(APPEND files ${relative})
    endforeach()
    string(APPEND content "set(ZEL_STAGE_DEPS_${area} ${dependencies})\n")
    string(APPEND content "set(ZEL_STAGE_FILES_${area}\n")
    foreach(file IN LISTS files)
      string(APPEND content "  ${file}\n")
    endforeach()
    string(APPEND content ")\n")
  endforeach()
  file(GENERATE OUTPUT ${output} CONTENT "${content}")
endfunction()
