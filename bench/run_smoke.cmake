# Runs every benchmark program in smoke mode; fails if one fails.
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${BENCH_DIR}/${program} --smoke
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --smoke failed: ${result}")
  endif()
endforeach()
