# Shared build rules: one static library per folder under libs/, its tests beside it.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

if(KZ_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KZ_BENCH AND NOT KZ_FUZZ)
  find_package(benchmark REQUIRED)
endif()

set(kz_warnings -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
add_compile_definitions(SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 false positives: Asio's coroutine frames use a sized operator delete that it
  # pairs wrongly, and optimised sanitizer builds see std::variant members as uninitialised.
  list(APPEND kz_warnings -Wno-mismatched-new-delete)
  if(KZ_SANITIZE)
    list(APPEND kz_warnings -Wno-maybe-uninitialized)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> from clang, whose concepts macro lags behind
  # what it implements; clang 16 handles the header itself. Asio's concept
  # checks then trip over Beast's friend declarations, so they stay off.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -DBOOST_ASIO_DISABLE_CONCEPTS
                      -Wno-macro-redefined)
endif()

if(KZ_SANITIZE)
  # Every sanitizer finding ends the process, so a test cannot pass past one.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KZ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# kz_library(<name> [DEPS targets...])
#   libs/<name>/include is public, src/*.cpp are the sources, tests/*.cpp become <name>-tests.
function(kz_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KZ_LIBRARIES ${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${kz_warnings})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kz_tests(<library> [DEPS targets...] [LABELS labels...])
#   Builds tests/*.cpp of the current library folder into one GoogleTest binary.
function(kz_tests lib)
  if(NOT KZ_TESTS OR KZ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${lib}-tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${kz_warnings})
  target_compile_definitions(${target} PRIVATE KZ_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  set(props TIMEOUT 120)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# kz_fuzz(<name> SOURCE file DEPS targets...): one libFuzzer binary; corpus in fuzz/corpus/<name>.
function(kz_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KZ_FUZZ_TARGETS ${name})
endfunction()

# kz_bench(<name> SOURCES files... DEPS targets...)
function(kz_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(${name} PRIVATE ${kz_warnings})
endfunction()

# Every kz library target, for the benchmark and fuzz folders that link by need.
function(kz_all_libraries out)
  get_property(libs GLOBAL PROPERTY KZ_LIBRARIES)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
