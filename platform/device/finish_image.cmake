# The steps after linking the firmware; run with cmake -P.
#   -DELF= -DBIN= -DOBJCOPY= -DSIZE= -DPYTHON= -DCHECKSUM= -DREPORT=
# 1. the vector table checksum into the ELF (so a loader of the ELF sees what
#    the boot ROM sees), 2. the flash image by objcopy, 3. its checksum checked
#    and written, 4. the sizes. On any failure both outputs are removed.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${ELF}" "${BIN}" "${BIN}.tmp")
    list(JOIN ARGN " " step)
    message(FATAL_ERROR "firmware image: '${step}' failed (${rc}); removed ${ELF}")
  endif()
endfunction()

run("${PYTHON}" "${CHECKSUM}" "${ELF}")
run("${OBJCOPY}" -O binary "${ELF}" "${BIN}.tmp")
run("${PYTHON}" "${CHECKSUM}" "${BIN}.tmp")
file(RENAME "${BIN}.tmp" "${BIN}")
run("${SIZE}" "${ELF}")
run("${PYTHON}" "${REPORT}" "${ELF}")
