/*
 * Turns the text of a kernel option into a matrix of byte weights. A colon anywhere selects the
 * named shapes, a word and a side length; other text is read as rows split by semicolons, with
 * weights split by spaces or commas. Both paths accept numbers only through AllDigits, and every
 * problem with the text ends in a UsageError.
 */
#include "tools/kernel_spec.h"

#include <cctype>
#include <cstdlib>

#include "tools/errors.h"

namespace brisan_tool {

namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Nine digits at most keeps atoi in range: 999999999 fits a 32-bit int. Signs and decimal points
// fail too, so "-1" and "1.5" are refused.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "1 weight", "3 weights".
std::string Weights(int count) { return std::to_string(count) + (count == 1 ? " weight" : " weights"); }

// The caller must have checked `shape`, as anything other than box or disc becomes the Gaussian.
WeightMatrix Named(const std::string& shape, const std::string& sideText) {
  if (!AllDigits(sideText) || std::atoi(sideText.c_str()) < 1 || std::atoi(sideText.c_str()) > kMaxNamedKernelSide)
    throw UsageError("kernel " + shape + ":" + sideText + ": the side must be an integer from 1 to " +
                     std::to_string(kMaxNamedKernelSide));
  const int n = std::atoi(sideText.c_str());
  if (shape == "box") return brisan_reference::BoxWeights(n, n, 1);
  if (shape == "disc") return brisan_reference::DiscWeights(n, 1);
  return brisan_reference::GaussianLikeWeights(n);
}

}  // namespace

WeightMatrix ParseKernelSpec(const std::string& specText) {
  const std::string spec = Trim(specText);
  if (spec.empty()) throw UsageError("the kernel is empty");
  const size_t colon = spec.find(':');
  if (colon != std::string::npos) {
    const std::string shape = Trim(spec.substr(0, colon));
    if (shape != "box" && shape != "disc" && shape != "gauss")
      throw UsageError("unknown kernel shape '" + shape + "' (box:N, disc:N, gauss:N or a matrix)");
    return Named(shape, Trim(spec.substr(colon + 1)));
  }
  WeightMatrix kernel;
  size_t rowStart = 0;
  for (;;) {
    const size_t rowEnd = spec.find(';', rowStart);
    // "1 2 1; 2 4 2" gives the rows "1 2 1" and " 2 4 2", so width 3, height 2 and weights 1 2 1 2
    // 4 2.
    const std::string row = spec.substr(rowStart, rowEnd == std::string::npos ? std::string::npos : rowEnd - rowStart);
    int count = 0;
    size_t at = 0;
    while (at < row.size()) {
      const char c = row[at];
      // Runs of separators count as one, so "1,,2" holds two weights.
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < row.size() && !std::isspace(static_cast<unsigned char>(row[end])) && row[end] != ',') ++end;
      const std::string token = row.substr(at, end - at);
      if (!AllDigits(token) || std::atoi(token.c_str()) > 255)
        throw UsageError("kernel weight '" + token + "' is not an integer from 0 to 255");
      kernel.weights.push_back(static_cast<uint8_t>(std::atoi(token.c_str())));
      ++count;
      at = end;
    }
    // A semicolon at the end opens another row, so "1 2;" fails here with row 2 empty.
    if (count == 0) throw UsageError("kernel row " + std::to_string(kernel.height + 1) + " is empty");
    // The first row fixes the width that later rows must match, which keeps the flat weight list
    // rectangular.
    if (kernel.height == 0) kernel.width = count;
    if (count != kernel.width)
      throw UsageError("kernel row " + std::to_string(kernel.height + 1) + " has " + Weights(count) +
                       ", the first row " + std::to_string(kernel.width));
    ++kernel.height;
    if (rowEnd == std::string::npos) break;
    rowStart = rowEnd + 1;
  }
  // Only typed matrices reach this limit; named shapes have their own in Named.
  if (kernel.width > kMaxMatrixKernelSide || kernel.height > kMaxMatrixKernelSide)
    throw UsageError("the kernel is larger than " + std::to_string(kMaxMatrixKernelSide) + " x " +
                     std::to_string(kMaxMatrixKernelSide));
  return kernel;
}

}  // namespace brisan_tool
