# drumlin-list.exe under Wine on a capture made on Linux lists exactly what the Linux drumlin-list
# listed of the images the capture was made from:
#   cmake -DEMULATOR=<wine> -DLISTER=<drumlin-list.exe> -DCAPTURE=<capture> -DEXPECTED=<listing> -P check_replay.cmake
execute_process(COMMAND ${EMULATOR} ${LISTER} --replay ${CAPTURE} --json OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE status TIMEOUT 120)
string(REPLACE "\r\n" "\n" out "${out}")
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "drumlin-list.exe --replay ${CAPTURE} --json: exit status ${status}\n"
                        "stdout:\n${out}\nstderr:\n${err}\nexpected:\n${expected}")
endif()
message(STATUS "drumlin-list.exe --replay ${CAPTURE} lists as on Linux")
