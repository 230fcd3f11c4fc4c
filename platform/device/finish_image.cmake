# The steps after linking the firmware; run with cmake -P.
#   -DELF= -DBIN= -DOBJCOPY= -DSIZE= -DPYTHON= -DCHECKSUM= -DREPORT=
# 1. the vector table checksum into the ELF (so a loader of the ELF sees what
#    the boot ROM sees), 2. the flash image by objcopy, 3. its checksum checked
#    and written, 4. its code-read-protection word checked, 5. the sizes. On
#    any failure both outputs are removed.

function(fail why)
  file(REMOVE "${ELF}" "${BIN}" "${BIN}.tmp")
  message(FATAL_ERROR "firmware image: ${why}; removed ${ELF}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " step)
    fail("'${step}' failed (${rc})")
  endif()
endfunction()

# The word at flash 0x2FC selects the chip's code read protection; values such
# as 0x12345678 or 0x43218765 lock the part, some of them for good. Only the
# erased value 0xFFFFFFFF is accepted.
function(check_crp image)
  file(SIZE "${image}" size)
  if(size LESS 768)
    fail("the image ends before its code-read-protection word at 0x2FC")
  endif()
  file(READ "${image}" word OFFSET 764 LIMIT 4 HEX)
  if(NOT word STREQUAL "ffffffff")
    string(SUBSTRING "${word}" 6 2 b3)
    string(SUBSTRING "${word}" 4 2 b2)
    string(SUBSTRING "${word}" 2 2 b1)
    string(SUBSTRING "${word}" 0 2 b0)
    fail("the code-read-protection word at 0x2FC is 0x${b3}${b2}${b1}${b0}, not 0xffffffff (code or data landed on it; some values there lock the chip for good)")
  endif()
endfunction()

run("${PYTHON}" "${CHECKSUM}" "${ELF}")
run("${OBJCOPY}" -O binary "${ELF}" "${BIN}.tmp")
run("${PYTHON}" "${CHECKSUM}" "${BIN}.tmp")
check_crp("${BIN}.tmp")
file(RENAME "${BIN}.tmp" "${BIN}")
run("${SIZE}" "${ELF}")
run("${PYTHON}" "${REPORT}" "${ELF}")
