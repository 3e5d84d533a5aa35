# Shared target helpers: one library per source folder, warnings on our own code only.

function(eqir_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(EQIR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Compiles the target's sources in batches when `enabled` (see EQIR_UNITY_TESTS and
# EQIR_UNITY_LIBS); the files listed in EQIR_UNITY_SKIP are compiled alone.
function(eqir_unity target enabled)
  if(NOT enabled)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${EQIR_UNITY_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    if(path IN_LIST EQIR_UNITY_SKIP)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# eqir_test_helper(<target>): a library of the tests' fakes and helpers, compiled as the test
# programs' own sources are (EQIR_TEST_PROGRAM_OPTIONS; batches with EQIR_UNITY_TESTS). A
# batch of one file gains nothing and would take its anonymous namespace out of the main file.
function(eqir_test_helper target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count GREATER 1)
    eqir_unity(${target} ${EQIR_UNITY_TESTS})
  endif()
  target_compile_options(${target} PRIVATE ${EQIR_TEST_PROGRAM_OPTIONS})
  eqir_warnings(${target})
endfunction()

# eqir_library(NAME <target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES every *.cpp of the calling folder (not its subfolders) is taken.
function(eqir_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # A folder without sources yet still gives its dependants the include paths and libraries.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  eqir_unity(${ARG_NAME} ${EQIR_UNITY_LIBS})
  eqir_warnings(${ARG_NAME})
endfunction()

# eqir_test(NAME <target> [SOURCES ...] DEPS ...): a GoogleTest program registered with CTest.
# Without SOURCES every *_test.cpp of the calling folder is taken. DISCOVERY_FILTER (a gtest
# filter) leaves tests out of the per-test registration, e.g. those run under a shared server.
# With EQIR_BATCH_TESTS the program's tests run first in one process, the CTest test
# <target>.batch, and each test's own entry reads its verdict (scripts/test-batch). BATCHES <n>
# splits that run into n processes (<target>.batch.0 ...), each a GoogleTest shard, so that a
# program whose tests wait on real processes and clocks runs beside the others instead of alone.
function(eqir_test)
  cmake_parse_arguments(ARG "" "NAME;DISCOVERY_FILTER;BATCHES" "SOURCES;DEPS" ${ARGN})
  set(discovery_filter)
  if(ARG_DISCOVERY_FILTER)
    set(discovery_filter TEST_FILTER "${ARG_DISCOVERY_FILTER}")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    eqir_test_batch_results)
  eqir_unity(${ARG_NAME} ${EQIR_UNITY_TESTS})
  target_compile_options(${ARG_NAME} PRIVATE ${EQIR_TEST_PROGRAM_OPTIONS})
  target_compile_definitions(${ARG_NAME} PRIVATE
    EQIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" EQIR_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    EQIR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  eqir_warnings(${ARG_NAME})
  # The embedded engine keeps its lock tables in shared files; each build's tests get their own
  # folder, so a test process killed inside the engine never hangs another build's tests.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/firebird-lock)
  set(environment "FIREBIRD_LOCK=${PROJECT_BINARY_DIR}/firebird-lock")
  set(batch_properties)
  if(EQIR_BATCH_TESTS)
    set(batch_filter)
    if(ARG_DISCOVERY_FILTER)
      set(batch_filter "--gtest_filter=${ARG_DISCOVERY_FILTER}")
    endif()
    if(NOT ARG_BATCHES OR ARG_BATCHES LESS 2)
      add_test(NAME ${ARG_NAME}.batch COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-batch --run
        $<TARGET_FILE:${ARG_NAME}> ${batch_filter})
      set(batch_entries ${ARG_NAME}.batch)
    else()
      set(batch_entries)
      math(EXPR last "${ARG_BATCHES} - 1")
      foreach(index RANGE ${last})
        add_test(NAME ${ARG_NAME}.batch.${index} COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-batch
          --run --shard ${index} ${ARG_BATCHES} $<TARGET_FILE:${ARG_NAME}> ${batch_filter})
        list(APPEND batch_entries ${ARG_NAME}.batch.${index})
      endforeach()
    endif()
    set_tests_properties(${batch_entries} PROPERTIES TIMEOUT 2400
      FIXTURES_SETUP ${ARG_NAME}.batch ENVIRONMENT "${environment}")
    set_target_properties(${ARG_NAME} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/test-batch)
    set(batch_properties FIXTURES_REQUIRED ${ARG_NAME}.batch)
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${discovery_filter}
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${environment}" ${batch_properties})
endfunction()

# eqir_foreign_peer_tests(<target>): the target's tests named *ForeignPeer* (left out of its
# per-test registration by DISCOVERY_FILTER "-*ForeignPeer*") run as one CTest test in a network
# namespace of their own, where they may add a veth pair; without the right to make one they
# run in the machine's namespace and skip.
function(eqir_foreign_peer_tests target)
  add_test(NAME ${target}.ForeignPeers
    COMMAND sh -c "if unshare -n true 2>/dev/null; then exec unshare -n env EQIR_PRIVATE_NETNS=1 \"$0\" \"$@\"; else exec \"$0\" \"$@\"; fi"
      $<TARGET_FILE:${target}> --gtest_filter=*ForeignPeer*)
  set_tests_properties(${target}.ForeignPeers PROPERTIES TIMEOUT 300
    ENVIRONMENT "FIREBIRD_LOCK=${PROJECT_BINARY_DIR}/firebird-lock")
endfunction()

# eqir_benchmark(NAME <target> SOURCES ... DEPS ...): a program that prints its figures.
function(eqir_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  eqir_warnings(${ARG_NAME})
endfunction()

# eqir_fuzzer(NAME <target> SOURCES ... DEPS ...): a libFuzzer target; fuzz/<name>/corpus seeds it.
# Without EQIR_FUZZ (EQIR_FUZZ_REPLAY) the target is linked with a main that runs each seed once
# and registered as the test fuzz_replay.<name>, so any compiler's sanitizer build checks them.
function(eqir_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(EQIR_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    # The replaying main is the same for every target: compiled once.
    if(NOT TARGET eqir_fuzz_replay_main)
      add_library(eqir_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE eqir_fuzz_replay_main)
    add_test(NAME fuzz_replay.${ARG_NAME} COMMAND ${ARG_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay.${ARG_NAME} PROPERTIES TIMEOUT 300)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY EQIR_FUZZERS ${ARG_NAME})
endfunction()

# Adds every immediate subfolder of the calling folder that has a CMakeLists.txt.
function(eqir_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
