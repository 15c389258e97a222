# Fails if a function that an object compiled with -mavx2 (a *_avx2.cpp
# file) defines is also defined, strongly or weakly (an inline function's
# COMDAT copy, a template instance), by an object compiled without it. The
# linker keeps one copy of such a function for every caller, and if it kept
# the AVX2 one, the plain and SSE2 paths would run AVX2 instructions on a
# processor that has none. Functions with internal linkage (static, or in an
# anonymous namespace) are each object's own and are not compared; neither
# are the symbols an object only refers to.
#
# OBJECTS: the module's object files, separated by "|"; NM: the nm to use.
if(NOT NM)
  set(NM nm)
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "no objects to check")
endif()

# Defined code symbols with external linkage: T (text), W (weak), i (indirect
# function), u (unique global).
function(defined_functions object out)
  execute_process(COMMAND ${NM} -P --defined-only ${object} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [TWiu] ")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

set(avx2_objects)
set(other_objects)
foreach(object IN LISTS objects)
  if(object MATCHES "_avx2\\.cpp\\.o(bj)?$")
    list(APPEND avx2_objects ${object})
  else()
    list(APPEND other_objects ${object})
  endif()
endforeach()

# Which AVX2 object defines each name, by a variable per name.
foreach(object IN LISTS avx2_objects)
  defined_functions(${object} names)
  foreach(name IN LISTS names)
    list(APPEND where_${name} ${object})
  endforeach()
endforeach()

set(failures)
foreach(object IN LISTS other_objects)
  defined_functions(${object} names)
  foreach(name IN LISTS names)
    if(DEFINED where_${name})
      execute_process(COMMAND c++filt ${name} OUTPUT_VARIABLE readable OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0 OR readable STREQUAL "")
        set(readable ${name})
      endif()
      get_filename_component(plain ${object} NAME)
      set(compiled)
      foreach(avx2 IN LISTS where_${name})
        get_filename_component(avx2 ${avx2} NAME)
        list(APPEND compiled ${avx2})
      endforeach()
      list(JOIN compiled ", " compiled)
      list(APPEND failures "${readable}: defined in ${compiled} (-mavx2) and in ${plain}")
    endif()
  endforeach()
endforeach()
if(failures)
  list(REMOVE_DUPLICATES failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "functions compiled with and without -mavx2 under one name:\n${failures}")
endif()
list(LENGTH avx2_objects count)
message(STATUS "avx2 symbols: no function of the ${count} AVX2 objects is defined elsewhere")
