# Instrumentation for the sanitizer and fuzz builds. Every object of the project is compiled with
# it, so that a fault in one part is reported where it happens rather than where it shows.
if(VELTRASOL_SANITIZE)
  set(sanitize_flags -fsanitize=${VELTRASOL_SANITIZE} -fno-omit-frame-pointer)
  if(VELTRASOL_SANITIZE MATCHES "undefined")
    # A report is a failure: the test ends at the first undefined behaviour instead of going on.
    list(APPEND sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  if(VELTRASOL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that ThreadSanitizer does not model Boost.Asio's standalone fences; the races the
    # tool does see are still reported. Warnings are errors in CI, and this one says nothing of ours.
    list(APPEND sanitize_flags -Wno-tsan)
  endif()
  add_compile_options(${sanitize_flags})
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
