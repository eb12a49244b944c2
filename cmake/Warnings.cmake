# Warnings are errors in every configuration.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough
    # GCC 12 reports false "maybe uninitialized" inside the standard library (std::regex,
    # std::function) once the sanitizers' instrumentation is in.
    $<$<CONFIG:Asan,Tsan>:-Wno-maybe-uninitialized>
    # ... and false "may overlap" reports on std::string concatenation at -O3 (GCC PR 105329).
    $<$<CONFIG:Release>:-Wno-restrict>
    # Clang checks the locking that ThreadAnnotations.h describes (GUARDED_BY, REQUIRES, ...).
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
endfunction()
