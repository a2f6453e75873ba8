# The SASL plug-in loader loads its libraries with dlopen.
list(APPEND FRAMEWORK_LINKS ${CMAKE_DL_LIBS})
