# gSOAP code generated from the WSDL the server serves: one side of it ("-C" client proxy or
# "-S" service) into OUT_DIR. OUTPUTS are the generated sources a target compiles. WSDL names
# a file of resources/wsdl (default: the GUI engine's service).
find_program(EQIR_WSDL2H wsdl2h)
find_program(EQIR_SOAPCPP2 soapcpp2)
find_library(EQIR_GSOAPXX gsoap++)

function(eqir_gsoap_from_served_wsdl)
  cmake_parse_arguments(ARG "" "SIDE;OUT_DIR;WSDL" "OUTPUTS" ${ARGN})
  if(NOT ARG_WSDL)
    set(ARG_WSDL IIeQIR3Service.xml)
  endif()
  set(wsdl ${PROJECT_SOURCE_DIR}/resources/wsdl/${ARG_WSDL})
  add_custom_command(
    OUTPUT ${ARG_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUT_DIR}
    COMMAND ${CMAKE_COMMAND} -DIN=${wsdl} -DOUT=${ARG_OUT_DIR}/service.wsdl
            -P ${PROJECT_SOURCE_DIR}/cmake/ServedWsdl.cmake
    COMMAND ${EQIR_WSDL2H} -c++11 -o ${ARG_OUT_DIR}/service.h ${ARG_OUT_DIR}/service.wsdl
    COMMAND ${EQIR_SOAPCPP2} -j ${ARG_SIDE} -L -x -d ${ARG_OUT_DIR} -I/usr/share/gsoap/import
            ${ARG_OUT_DIR}/service.h
    DEPENDS ${wsdl} ${PROJECT_SOURCE_DIR}/cmake/ServedWsdl.cmake
    VERBATIM)
endfunction()
