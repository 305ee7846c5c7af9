# Warnings and include conventions shared by every target of the project.
function(zel_project_options target)
  # g++ 12 reports false "may be used uninitialized" warnings on std::variant and std::optional moved out
  # of std::expected at -O2; the sanitizer build catches real uses of uninitialised values.
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${ZEL_WARNINGS_AS_ERRORS}>:-Werror>
                                            -Wno-maybe-uninitialized)
endfunction()

# A library whose headers sit beside its sources under src/<library>/.
function(zel_add_library target)
  add_library(${target} STATIC)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  zel_project_options(${target})
endfunction()
