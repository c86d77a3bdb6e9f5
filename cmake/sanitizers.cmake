# Instrumentation for the sanitizer and fuzz builds. Every object of the project is compiled with
# it, so that a fault in one part is reported where it happens rather than where it shows.
if(VELTRASOL_SANITIZE)
  set(sanitize_flags -fsanitize=${VELTRASOL_SANITIZE} -fno-omit-frame-pointer)
  if(VELTRASOL_SANITIZE MATCHES "undefined")
    # A report is a failure: the test ends at the first undefined behaviour instead of going on.
    list(APPEND sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${sanitize_flags})
  if(VELTRASOL_SANITIZE MATCHES "thread")
    # Boost.Asio's std::atomic reference counts (a shared executor's, among others) order the last
    # release before the delete with a standalone acquire fence, which ThreadSanitizer does not
    # model: every delete of a strand executor whose other copies went on other threads would show
    # as a race. Without std::atomic, Asio counts with the compiler's acquire-release builtins,
    # which the tool models; the counts mean the same.
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  endif()
  add_link_options(-fsanitize=${VELTRASOL_SANITIZE})
endif()

if(VELTRASOL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRASOL_FUZZ needs clang (scripts/fuzz.sh picks clang++-16)")
  endif()
  # libstdc++ 12 offers <expected> only to compilers that announce C++20 concepts in full; clang 16
  # implements what it needs (conditionally trivial special members) but announces 201907.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  # The project's objects get the coverage hooks; only the fuzz programs link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
