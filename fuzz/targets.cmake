# The fuzz targets: one per fuzz/<name>_fuzz.cc, each with its seed corpus in fuzz/corpus/<name>.
# lf_fuzz_targets(<mode>) defines them in one of two modes:
#   LIBFUZZER  <name>_fuzz, linked with libFuzzer (clang only);
#   REPLAY     <name>_fuzz_replay with a plain main, plus a CTest test that runs the committed
#              corpus through it once (any compiler; this is what CI runs).
set(LF_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LF_FUZZ_LIBS lf_persist lf_index lf_bm25 lf_filter lf_records lf_vectors lf_text lf_json lf_base)

function(lf_fuzz_targets mode)
  file(GLOB sources CONFIGURE_DEPENDS ${LF_FUZZ_DIR}/*_fuzz.cc)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    if(mode STREQUAL "LIBFUZZER")
      set(target ${stem})
      add_executable(${target} ${source})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    else()
      set(target ${stem}_replay)
      add_executable(${target} ${source} ${LF_FUZZ_DIR}/fuzz_replay_main.cc)
      add_test(NAME ${target} COMMAND ${target} ${LF_FUZZ_DIR}/corpus/${name})
    endif()
    foreach(lib IN LISTS LF_FUZZ_LIBS)
      if(TARGET ${lib})
        target_link_libraries(${target} PRIVATE ${lib})
      endif()
    endforeach()
  endforeach()
endfunction()
