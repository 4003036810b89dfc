# The backend, the controller and netpowerd are separate programs; the first two
# define classes with the same qualified names but different behaviour. Each
# program compiles against its own include root only, so the one way a file could
# still reach another program's header is a path that climbs out of its folder.
# Refuse such includes at configure time.
function(tarvo_check_program_boundaries)
  set(roots src/backend src/controller src/netpowerd src/linkdoor tests/backend tests/controller tests/netpowerd tests/linkdoor)
  set(offenders "")
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${root}/*.h ${CMAKE_SOURCE_DIR}/${root}/*.hpp ${CMAKE_SOURCE_DIR}/${root}/*.cpp)
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*(\\.\\./|src/|/backend/|/controller/|/netpowerd/|/linkdoor/)")
      if(includes)
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${file})
        list(APPEND offenders "${relative}: ${includes}")
      endif()
    endforeach()
  endforeach()
  if(offenders)
    list(JOIN offenders "\n  " text)
    message(FATAL_ERROR "Includes that reach outside their program's include root:\n  ${text}")
  endif()
endfunction()
