#include "tools/demo_image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brisan_tool {

namespace {

// A small deterministic generator, so the image is the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
  double Gaussian() {
    const double u = std::max(Uniform(), 1e-300), v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  uint64_t state_;
};

double Smoothstep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// Which side of the line through a and b a point lies on.
double Side(double ax, double ay, double bx, double by, double x, double y) {
  return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
}

// 5 x 7 glyphs, one byte per column, bit 0 at the top.
struct Glyph {
  char c;
  uint8_t columns[5];
};
const Glyph kFont[] = {
    {'A', {0x7C, 0x12, 0x11, 0x12, 0x7C}}, {'B', {0x7F, 0x49, 0x49, 0x49, 0x36}}, {'C', {0x3E, 0x41, 0x41, 0x41, 0x22}},
    {'D', {0x7F, 0x41, 0x41, 0x22, 0x1C}}, {'E', {0x7F, 0x49, 0x49, 0x49, 0x41}}, {'F', {0x7F, 0x09, 0x09, 0x09, 0x01}},
    {'G', {0x3E, 0x41, 0x49, 0x49, 0x7A}}, {'H', {0x7F, 0x08, 0x08, 0x08, 0x7F}}, {'I', {0x00, 0x41, 0x7F, 0x41, 0x00}},
    {'J', {0x20, 0x40, 0x41, 0x3F, 0x01}}, {'K', {0x7F, 0x08, 0x14, 0x22, 0x41}}, {'L', {0x7F, 0x40, 0x40, 0x40, 0x40}},
    {'M', {0x7F, 0x02, 0x0C, 0x02, 0x7F}}, {'N', {0x7F, 0x04, 0x08, 0x10, 0x7F}}, {'O', {0x3E, 0x41, 0x41, 0x41, 0x3E}},
    {'P', {0x7F, 0x09, 0x09, 0x09, 0x06}}, {'Q', {0x3E, 0x41, 0x51, 0x21, 0x5E}}, {'R', {0x7F, 0x09, 0x19, 0x29, 0x46}},
    {'S', {0x46, 0x49, 0x49, 0x49, 0x31}}, {'T', {0x01, 0x01, 0x7F, 0x01, 0x01}}, {'U', {0x3F, 0x40, 0x40, 0x40, 0x3F}},
    {'V', {0x1F, 0x20, 0x40, 0x20, 0x1F}}, {'W', {0x3F, 0x40, 0x38, 0x40, 0x3F}}, {'X', {0x63, 0x14, 0x08, 0x14, 0x63}},
    {'Y', {0x07, 0x08, 0x70, 0x08, 0x07}}, {'Z', {0x61, 0x51, 0x49, 0x45, 0x43}}, {'0', {0x3E, 0x51, 0x49, 0x45, 0x3E}},
    {'1', {0x00, 0x42, 0x7F, 0x40, 0x00}}, {'2', {0x42, 0x61, 0x51, 0x49, 0x46}}, {'3', {0x21, 0x41, 0x45, 0x4B, 0x31}},
    {'4', {0x18, 0x14, 0x12, 0x7F, 0x10}}, {'5', {0x27, 0x45, 0x45, 0x45, 0x39}}, {'6', {0x3C, 0x4A, 0x49, 0x49, 0x30}},
    {'7', {0x01, 0x71, 0x09, 0x05, 0x03}}, {'8', {0x36, 0x49, 0x49, 0x49, 0x36}}, {'9', {0x06, 0x49, 0x49, 0x29, 0x1E}},
    {'=', {0x14, 0x14, 0x14, 0x14, 0x14}}, {'.', {0x00, 0x60, 0x60, 0x00, 0x00}}, {':', {0x00, 0x36, 0x36, 0x00, 0x00}},
    {'-', {0x08, 0x08, 0x08, 0x08, 0x08}}, {'/', {0x20, 0x10, 0x08, 0x04, 0x02}}, {',', {0x00, 0x50, 0x30, 0x00, 0x00}},
    {'(', {0x00, 0x1C, 0x22, 0x41, 0x00}}, {')', {0x00, 0x41, 0x22, 0x1C, 0x00}}, {' ', {0x00, 0x00, 0x00, 0x00, 0x00}},
};

const uint8_t* GlyphFor(char c) {
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (const Glyph& glyph : kFont)
    if (glyph.c == c) return glyph.columns;
  return kFont[sizeof kFont / sizeof kFont[0] - 1].columns;
}

constexpr int kScale = 2;
constexpr int kLabelHeight = 7 * kScale + 8;
constexpr int kGap = 4;

// Draws at twice the glyph size when the label fits the panel, else at the
// glyph size, and never beyond `right`.
void DrawText(Image& sheet, int x0, int y0, const std::string& text, int right) {
  const int scale = x0 + int(text.size()) * 6 * kScale <= right ? kScale : 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* glyph = GlyphFor(text[i]);
    for (int column = 0; column < 5; ++column)
      for (int row = 0; row < 7; ++row) {
        if (!(glyph[column] >> row & 1)) continue;
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx) {
            const int x = x0 + int(i) * 6 * scale + column * scale + dx, y = y0 + row * scale + dy;
            if (x < 0 || y < 0 || x >= right || x >= sheet.width || y >= sheet.height) continue;
            for (int c = 0; c < 3; ++c) sheet.u8[c][size_t(y) * sheet.width + x] = 255;
          }
      }
  }
}

uint8_t DisplayByte(const Image& image, int channel, size_t i) {
  switch (image.type) {
    case SampleType::kU8: return image.u8[channel][i];
    case SampleType::kU16: return uint8_t((image.u16[channel][i] + 128) / 257);
    case SampleType::kF32: return UnitToByte(image.f32[channel][i]);
  }
  return 0;
}

}  // namespace

Image GenerateTestImage(int width, int height) {
  Image image = Image::Make(width, height, 3, SampleType::kU16);
  Random random(0xB415A9ull);
  const double w = width, h = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / w, v = (y + 0.5) / h;
      // Gradients.
      double rgb[3] = {0.15 + 0.7 * u, 0.2 + 0.6 * v, 0.75 - 0.5 * (u + v) / 2.0};
      auto paint = [&](double r, double g, double b) {
        rgb[0] = r;
        rgb[1] = g;
        rgb[2] = b;
      };
      // A disc, a rectangle and a triangle with sharp edges.
      const double dx = x + 0.5 - 0.22 * w, dy = y + 0.5 - 0.3 * h;
      if (dx * dx + dy * dy < (0.2 * h) * (0.2 * h)) paint(0.95, 0.8, 0.2);
      if (u > 0.45 && u < 0.68 && v > 0.08 && v < 0.42) paint(0.08, 0.1, 0.3);
      const double px = x + 0.5, py = y + 0.5;
      const double ax = 0.74 * w, ay = 0.45 * h, bx = 0.97 * w, by = 0.06 * h, cx = 0.9 * w, cy = 0.5 * h;
      if (Side(ax, ay, bx, by, px, py) >= 0 && Side(bx, by, cx, cy, px, py) >= 0 && Side(cx, cy, ax, ay, px, py) >= 0)
        paint(0.85, 0.25, 0.3);
      // A fine grating, period 4 pixels at 30 degrees, fading in from the left.
      if (u > 0.04 && u < 0.46 && v > 0.58 && v < 0.95) {
        const double phase = (px * 0.866 + py * 0.5) * (6.283185307179586 / 4.0);
        const double grey = 0.5 + 0.3 * std::cos(phase) * Smoothstep(0.04, 0.2, u);
        paint(grey, grey, grey);
      }
      // Rings whose spacing shrinks outward, down to a few pixels.
      const double rx = px - 0.74 * w, ry = py - 0.76 * h, radius = 0.2 * h;
      if (rx * rx + ry * ry < radius * radius) {
        const double r2 = (rx * rx + ry * ry) / (radius * radius);
        const double grey = 0.5 + 0.4 * std::cos(r2 * 60.0);
        paint(grey * 0.9, grey, grey * 0.8);
      }
      // Thin lines.
      if (std::abs(py - (0.55 * h + 0.25 * (px - 0.5 * w))) < 0.5 || std::abs(px - 0.5 * w) < 0.5 ||
          std::abs(py - 0.52 * h) < 0.5)
        paint(1.0, 1.0, 1.0);
      const size_t i = size_t(y) * width + x;
      const double noise = 0.03;
      const double impulse = random.Uniform();
      for (int c = 0; c < 3; ++c) {
        double value = rgb[c] + noise * random.Gaussian();
        if (impulse < 0.0075) value = 0.0;
        if (impulse > 0.9925) value = 1.0;
        image.u16[c][i] = uint16_t(std::lround(std::clamp(value, 0.0, 1.0) * 65535.0));
      }
    }
  return image;
}

Image ContactSheet(const std::vector<Panel>& panels, int columns) {
  int panelWidth = 1, panelHeight = 1;
  for (const Panel& panel : panels) {
    panelWidth = std::max(panelWidth, panel.image.width);
    panelHeight = std::max(panelHeight, panel.image.height);
  }
  columns = std::max(1, std::min<int>(columns, int(panels.size())));
  const int rows = (int(panels.size()) + columns - 1) / columns;
  const int cellWidth = panelWidth + kGap, cellHeight = panelHeight + kLabelHeight + kGap;
  Image sheet = Image::Make(columns * cellWidth + kGap, rows * cellHeight + kGap, 3, SampleType::kU8);
  for (int c = 0; c < 3; ++c) std::fill(sheet.u8[c].begin(), sheet.u8[c].end(), uint8_t(32));
  for (size_t p = 0; p < panels.size(); ++p) {
    const Image& image = panels[p].image;
    const int x0 = kGap + int(p % columns) * cellWidth, y0 = kGap + int(p / columns) * cellHeight;
    DrawText(sheet, x0 + 2, y0 + 4, panels[p].label, x0 + panelWidth);
    const int colours = image.ColourChannels();
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const size_t from = size_t(y) * image.width + x;
        const size_t to = size_t(y0 + kLabelHeight + y) * sheet.width + size_t(x0 + x);
        for (int c = 0; c < 3; ++c) sheet.u8[c][to] = DisplayByte(image, colours >= 3 ? c : 0, from);
      }
  }
  return sheet;
}

}  // namespace brisan_tool
