# Chunk decoder fuzz target, meant to be included from fuzz/CMakeLists.txt. The engine needs
# C++23 library features that clang-14 cannot compile, so the libFuzzer binary is built with
# GCC by fuzz/chunks_build_gcc_fuzzer.sh. Here only the replay build: the fuzz entry point
# with a plain main that runs every input of fuzz/chunks_corpus (or paths given) once.
add_executable(chunks_decode_replay ${CMAKE_CURRENT_LIST_DIR}/chunks_decode_fuzz.cc
                                    ${CMAKE_CURRENT_LIST_DIR}/chunks_replay_main.cc)
target_link_libraries(chunks_decode_replay PRIVATE lf_persist)
if(LF_BUILD_TESTS)
  add_test(NAME chunks_decode_replay COMMAND chunks_decode_replay ${CMAKE_CURRENT_LIST_DIR}/chunks_corpus)
endif()
