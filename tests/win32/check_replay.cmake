# A Windows program under Wine on a capture made on Linux prints exactly what its Linux build
# printed of the same capture (drumlin-list: what it listed of the images the capture was made from):
#   cmake -DEMULATOR=<wine> -DPROGRAM=<drumlin-list.exe|drumlin-check.exe> -DCAPTURE=<capture>
#         -DEXPECTED=<output> [-DSTATUS=<exit status, 0 unless told>] -P check_replay.cmake
# Without an emulator the program is a Linux one, run on the same capture against the same output.
if(NOT DEFINED STATUS)
    set(STATUS 0)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --replay ${CAPTURE} --json OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE status TIMEOUT 120)
string(REPLACE "\r\n" "\n" out "${out}")
file(READ ${EXPECTED} expected)
if(NOT status EQUAL STATUS OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} --replay ${CAPTURE} --json: exit status ${status}, expected ${STATUS}\n"
                        "stdout:\n${out}\nstderr:\n${err}\nexpected:\n${expected}")
endif()
message(STATUS "${PROGRAM} --replay ${CAPTURE} prints what it printed on Linux")
