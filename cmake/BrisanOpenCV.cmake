# brisan_find_opencv(<component>...): finds OpenCV's core and the given
# components for the benchmarks and tools (never the module). Uses OpenCV's
# CMake package when installed, otherwise the component headers and libraries
# directly: Debian's per-module -dev packages ship no CMake package. Sets
# BRISAN_OPENCV_FOUND, BRISAN_OPENCV_INCLUDE_DIRS and BRISAN_OPENCV_LIBS in
# the caller's scope.
function(brisan_find_opencv)
  set(BRISAN_OPENCV_FOUND FALSE PARENT_SCOPE)
  find_package(OpenCV QUIET COMPONENTS core ${ARGN})
  if(OpenCV_FOUND)
    set(BRISAN_OPENCV_FOUND TRUE PARENT_SCOPE)
    set(BRISAN_OPENCV_INCLUDE_DIRS ${OpenCV_INCLUDE_DIRS} PARENT_SCOPE)
    set(BRISAN_OPENCV_LIBS ${OpenCV_LIBS} PARENT_SCOPE)
    return()
  endif()
  find_path(BRISAN_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4)
  if(NOT BRISAN_OPENCV_INCLUDE)
    return()
  endif()
  set(libraries)
  # Components first: each depends on core, which links last.
  foreach(component IN LISTS ARGN ITEMS core)
    find_library(BRISAN_OPENCV_LIBRARY_${component} opencv_${component})
    if(NOT BRISAN_OPENCV_LIBRARY_${component} OR NOT EXISTS "${BRISAN_OPENCV_INCLUDE}/opencv2/${component}.hpp")
      return()
    endif()
    list(APPEND libraries ${BRISAN_OPENCV_LIBRARY_${component}})
  endforeach()
  set(BRISAN_OPENCV_FOUND TRUE PARENT_SCOPE)
  set(BRISAN_OPENCV_INCLUDE_DIRS ${BRISAN_OPENCV_INCLUDE} PARENT_SCOPE)
  set(BRISAN_OPENCV_LIBS ${libraries} PARENT_SCOPE)
endfunction()
