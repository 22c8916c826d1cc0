# malvex_add_header_check(TARGET LIBRARY SOURCE_DIR): an object library TARGET that
# compiles every header under SOURCE_DIR on its own, in a file that includes that
# header and nothing else, with the usage requirements LIBRARY is compiled with. A
# header that leans on what its includers happened to include before it fails here,
# where the library's unity batches would hide it.
#
# Headers are found by glob, so new and moved files are checked without listing them.
# The compiles run with -fsyntax-only (cmake/syntax_only.sh): no code is generated and
# the objects are empty. Parsing the standard and fmt headers again for every header
# would cost about two thirds of the library's own compile time; where LIBRARY has
# precompiled headers the check reuses them, as the library's files do, and checks
# everything else a header needs. A build without them (MALVEX_PCH=OFF, or clang)
# checks the standard includes too.
function(malvex_add_header_check target library source_dir)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${source_dir}" "${source_dir}/*.hpp")
  set(sources "")
  foreach(header IN LISTS headers)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}/${header}.cpp")
    # Written only when its text changes, so a reconfigure does not recheck everything.
    file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND sources "${source}")
  endforeach()
  add_library(${target} OBJECT ${sources})
  get_target_property(libraries ${library} LINK_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${libraries})
  malvex_warnings(${target})
  get_target_property(precompiled ${library} PRECOMPILE_HEADERS)
  if(precompiled)
    target_precompile_headers(${target} REUSE_FROM ${library})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF
    CXX_COMPILER_LAUNCHER "sh;${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh")
endfunction()
