if(MALVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MALVEX_FUZZ needs clang and libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++-16 (scripts/fuzz.sh does)")
  endif()
  if(MALVEX_SANITIZE)
    message(FATAL_ERROR "MALVEX_FUZZ brings its own sanitizers; leave MALVEX_SANITIZE off")
  endif()
  # Everything is instrumented for coverage and checked by ASan and UBSan; only the
  # harness programs link libFuzzer itself (-fsanitize=fuzzer, see tests/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L; clang 16
  # implements what it needs but still announces 201907L.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined;-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()
