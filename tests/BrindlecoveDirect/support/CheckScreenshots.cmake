# Runs the harness into a fresh folder, then has it check what it wrote:
# every state's PNG is there and is not blank.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${HARNESS}" "${OUT}" RESULT_VARIABLE written)
if(NOT written EQUAL 0)
  message(FATAL_ERROR "the harness failed (${written})")
endif()
execute_process(COMMAND "${HARNESS}" --check "${OUT}" RESULT_VARIABLE checked)
if(NOT checked EQUAL 0)
  message(FATAL_ERROR "some screenshots are missing or blank")
endif()
