// A plane with the margin a routine may read, surrounded by a guard band of
// a poison value that the routine must neither read (results must not
// depend on it) nor write. Rows can be stored bottom-up (negative stride) and
// the stride can carry padding.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace brisan_test {

struct PlaneShape {
  int rows = 1;
  int columns = 1;
  int marginTop = 0, marginBottom = 0, marginLeft = 0, marginRight = 0;
  int guard = 4;         // poison pixels beyond the margin on every side
  int padding = 0;       // further pixels per stored row
  bool bottomUp = false;  // rows stored from the bottom up: negative stride

  static PlaneShape WithMargin(int rows, int columns, int margin) {
    PlaneShape shape;
    shape.rows = rows;
    shape.columns = columns;
    shape.marginTop = shape.marginBottom = shape.marginLeft = shape.marginRight = margin;
    return shape;
  }
};

template <typename T>
class GuardedPlane {
 public:
  explicit GuardedPlane(const PlaneShape& shape, T poison = T())
      : shape_(shape),
        storedRows_(shape.rows + shape.marginTop + shape.marginBottom + 2 * shape.guard),
        storedColumns_(shape.columns + shape.marginLeft + shape.marginRight + 2 * shape.guard + shape.padding),
        pixels_(static_cast<size_t>(storedRows_) * storedColumns_, poison),
        poison_(poison) {}

  // Pixel (y, x) relative to the rectangle's first pixel; y and x may reach
  // into the margin and the guard band.
  T& at(int y, int x) { return pixels_[Index(y, x)]; }
  const T& at(int y, int x) const { return pixels_[Index(y, x)]; }

  T* origin() { return &at(0, 0); }
  int32_t rowBytes() const {
    const int64_t bytes = int64_t{storedColumns_} * int64_t{sizeof(T)};
    return static_cast<int32_t>(shape_.bottomUp ? -bytes : bytes);
  }
  int32_t rowStride() const { return shape_.bottomUp ? -storedColumns_ : storedColumns_; }
  const PlaneShape& shape() const { return shape_; }

  bool InRectangle(int y, int x) const { return y >= 0 && y < shape_.rows && x >= 0 && x < shape_.columns; }
  bool InMargin(int y, int x) const {
    return y >= -shape_.marginTop && y < shape_.rows + shape_.marginBottom && x >= -shape_.marginLeft &&
           x < shape_.columns + shape_.marginRight;
  }

  // Sets every pixel of the rectangle and its margin; the guard band keeps its poison.
  template <typename Generator>
  void FillMargin(Generator&& value) {
    for (int y = -shape_.marginTop; y < shape_.rows + shape_.marginBottom; ++y)
      for (int x = -shape_.marginLeft; x < shape_.columns + shape_.marginRight; ++x) at(y, x) = value(y, x);
  }

  // Sets every stored pixel outside the margin (guard band and padding).
  void FillOutsideMargin(T value) {
    for (int y = FirstY(); y < FirstY() + storedRows_; ++y)
      for (int x = FirstX(); x < FirstX() + storedColumns_; ++x)
        if (!InMargin(y, x)) at(y, x) = value;
  }

  // True when nothing outside the rectangle differs from `value` bit for bit.
  bool OutsideRectangleIs(T value) const {
    for (int y = FirstY(); y < FirstY() + storedRows_; ++y)
      for (int x = FirstX(); x < FirstX() + storedColumns_; ++x)
        if (!InRectangle(y, x) && std::memcmp(&at(y, x), &value, sizeof(T)) != 0) return false;
    return true;
  }

  T poison() const { return poison_; }

 private:
  int FirstY() const { return -shape_.marginTop - shape_.guard; }
  int FirstX() const { return -shape_.marginLeft - shape_.guard; }
  size_t Index(int y, int x) const {
    int storedRow = y - FirstY();
    if (shape_.bottomUp) storedRow = storedRows_ - 1 - storedRow;
    return static_cast<size_t>(storedRow) * storedColumns_ + static_cast<size_t>(x - FirstX());
  }

  PlaneShape shape_;
  int storedRows_;
  int storedColumns_;
  std::vector<T> pixels_;
  T poison_;
};

}  // namespace brisan_test
