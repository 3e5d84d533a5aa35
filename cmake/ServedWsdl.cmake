# The WSDL as the listener serves it: %HREF% replaced by an address (cmake -P, IN, OUT, HREF).
if(NOT HREF)
  set(HREF "http://127.0.0.1:8080")
endif()
file(READ ${IN} text)
string(REPLACE "%HREF%" "${HREF}" text "${text}")
file(WRITE ${OUT} "${text}")
