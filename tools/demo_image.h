// The demo's pictures: a generated test image that shows what each routine
// does, and a contact sheet of labelled panels.
#pragma once

#include <string>
#include <vector>

#include "tools/image.h"

namespace brisan_tool {

// An RGB 16-bit image, the same for every run: smooth colour gradients, a
// disc, a rectangle and a triangle with sharp edges at several angles, thin
// lines, a fine grating and a ring pattern, Gaussian noise over everything
// and impulse (salt-and-pepper) noise on 1.5% of the pixels.
Image GenerateTestImage(int width, int height);

struct Panel {
  std::string label;  // upper case, digits and = . : - / , ( ) and space
  Image image;
};

// Panels side by side, `columns` to a row, each under its label, as an
// 8-bit RGB image (grey is repeated, alpha dropped).
Image ContactSheet(const std::vector<Panel>& panels, int columns);

}  // namespace brisan_tool
