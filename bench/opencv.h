// OpenCV for the benchmarks' peers, when it was found. Its headers mix enum
// types in arithmetic, which C++20 warns about.
#pragma once

#if BRISAN_HAVE_OPENCV
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop
#endif
