# The module, built twice from one set of objects: a static library for
# white-box tests and the shared module the host loads.

set(BRISAN_MODULE_DIRS entry host cpu median rangeblur convolve diffuse)
set(BRISAN_MODULE_SOURCES)
foreach(dir IN LISTS BRISAN_MODULE_DIRS)
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND BRISAN_MODULE_SOURCES ${dir_sources})
endforeach()

# SIMD code lives in files named after their instruction set; only those
# files may use it. No -mfma, no -march=native: nothing may fuse.
foreach(source IN LISTS BRISAN_MODULE_SOURCES)
  if(source MATCHES "_avx2\\.cpp$")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2")
  endif()
endforeach()

add_library(brisan_objects OBJECT ${BRISAN_MODULE_SOURCES})
target_include_directories(brisan_objects PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(brisan_objects PRIVATE -O2 -fvisibility=hidden -fvisibility-inlines-hidden
                                              -fno-exceptions -fno-rtti -fstack-usage)
# Outgoing stack arguments (the host's seven-argument rectangle copy, for
# one) stored into the frame rather than pushed, so that every frame keeps
# the fixed size the stack-usage check reads.
target_compile_options(brisan_objects PRIVATE $<$<CXX_COMPILER_ID:GNU>:-maccumulate-outgoing-args>)

add_library(brisan_static STATIC $<TARGET_OBJECTS:brisan_objects>)
target_include_directories(brisan_static PUBLIC ${CMAKE_SOURCE_DIR})
# The build fails if a function compiled with -mavx2 is also emitted by an
# object compiled without it (cmake/check_avx2_symbols.cmake). ELF objects
# only: the Windows build compiles the same sources.
if(NOT WIN32)
  add_custom_command(TARGET brisan_static POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM}
                             "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:brisan_objects>,|>"
                             -P ${CMAKE_SOURCE_DIR}/cmake/check_avx2_symbols.cmake
                     VERBATIM)
endif()

if(WIN32)
  enable_language(RC)
  add_library(Brisan SHARED $<TARGET_OBJECTS:brisan_objects> ${CMAKE_SOURCE_DIR}/entry/brisan.rc
                            ${CMAKE_SOURCE_DIR}/entry/Brisan.def)
  set_target_properties(Brisan PROPERTIES PREFIX "" OUTPUT_NAME Brisan SUFFIX .7QX)
  # No runtime DLLs: the module must load on a bare Windows.
  target_link_options(Brisan PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/entry/brisan.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/entry/module_properties.json;${CMAKE_SOURCE_DIR}/entry/brisan.manifest")
else()
  add_library(Brisan SHARED $<TARGET_OBJECTS:brisan_objects>)
  set_target_properties(Brisan PROPERTIES PREFIX "" OUTPUT_NAME Brisan SUFFIX .so)
  target_link_options(Brisan PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/entry/exports.map
                                     -Wl,-Bsymbolic)
  set_target_properties(Brisan PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/entry/exports.map)
endif()
