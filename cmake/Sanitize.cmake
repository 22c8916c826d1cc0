set(MALVEX_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(MALVEX_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)

if(MALVEX_SANITIZE)
  # Applied to every target so that the library and the tests agree on the runtime.
  add_compile_options(${MALVEX_SANITIZER_FLAGS})
  add_link_options(${MALVEX_SANITIZER_LINK_FLAGS})
endif()

# The sanitizer variant: in the same build, a second library with its programs, whose
# modules that parse outside input are instrumented (src/CMakeLists.txt lists them)
# and whose other objects are the normal build's; the tests of those modules are
# linked a second time against it. The test code is compiled once for both:
# uninstrumented code links and runs with the sanitizer runtime, and the checks that
# matter are the parsers'. A MALVEX_SANITIZE build instruments everything.
if(MALVEX_SANITIZER_VARIANT AND MALVEX_SANITIZE)
  message(FATAL_ERROR "MALVEX_SANITIZER_VARIANT is for a build that is not itself sanitized")
endif()
# -O0 with line tables: the sanitizers see every access, reports keep file and line,
# and the variant compiles a third faster than at -O1, more than its slower run costs.
set(MALVEX_SANITIZER_VARIANT_OPTIONS -O0 -g1 CACHE STRING "Optimisation options of the sanitizer variant")
set(MALVEX_SANITIZER_VARIANT_DIR "${CMAKE_BINARY_DIR}/sanitize")
