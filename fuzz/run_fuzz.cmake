# Runs FUZZER for SECONDS over a working corpus grown from the seeds in SEEDS (if given). Any
# crash, sanitizer report or leak fails the test; the input that caused it is kept in ARTIFACTS.
file(MAKE_DIRECTORY ${WORK} ${ARTIFACTS})
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -max_len=4096
          -print_final_stats=1 -artifact_prefix=${ARTIFACTS}/ ${WORK} ${SEEDS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  get_filename_component(name ${FUZZER} NAME)
  message(FATAL_ERROR "${name} failed (exit ${rc}); the input is in ${ARTIFACTS}")
endif()
