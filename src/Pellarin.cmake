# Pellarin.DLL: the handler, the server frame and registration. The same
# objects also form pellarin_code, a static library that unit tests link.
file(GLOB PELLARIN_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/handler/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/server/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/registration/*.cpp)
# The registry script interpreter is linked as regscript_lib (src/registration/CMakeLists.txt).
list(FILTER PELLARIN_SOURCES EXCLUDE REGEX "/registration/script_[^/]*\\.cpp$")
# The DLL needs its server frame; registration sources alone make none.
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/server/Pellarin.def)
  set(PELLARIN_SOURCES "")
endif()
if(PELLARIN_SOURCES)
  set(PELLARIN_SYSTEM_LIBS regscript_lib ole32 oleaut32 uuid shell32 shlwapi user32 advapi32 setupapi)
  add_library(pellarin_objs OBJECT ${PELLARIN_SOURCES})
  target_link_libraries(pellarin_objs PUBLIC classlib)
  add_library(pellarin_code STATIC $<TARGET_OBJECTS:pellarin_objs>)
  target_link_libraries(pellarin_code PUBLIC classlib Ostrel ${PELLARIN_SYSTEM_LIBS})

  add_library(Pellarin SHARED $<TARGET_OBJECTS:pellarin_objs>
              ${CMAKE_CURRENT_LIST_DIR}/resources/Pellarin.rc
              ${CMAKE_CURRENT_LIST_DIR}/server/Pellarin.def)
  target_link_libraries(Pellarin PRIVATE classlib Ostrel ${PELLARIN_SYSTEM_LIBS})
  set_target_properties(Pellarin PROPERTIES OUTPUT_NAME Pellarin PREFIX "" SUFFIX ".DLL")
endif()
