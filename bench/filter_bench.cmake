# Included from bench/CMakeLists.txt: the metadata filter index benchmark.
add_executable(filter_bench ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cc)
target_link_libraries(filter_bench PRIVATE lf_filter)
