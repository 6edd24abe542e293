/*
 * Finds the menu bar image in the bundle and works out its display size. menuBarImage goes through
 * image, which takes the pixel size from pngSize, and then fitMenuBar; a failure on the way gives
 * no image.
 */
#include "app/TavrinBrand.h"

#include <algorithm>
#include <fstream>

namespace tavrin::TavrinBrand {

std::optional<std::pair<double, double>> pngSize(const std::string& bytes) {
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  // The 24 bytes cover all that is read below: signature at 0, chunk type at 12, width at 16,
  // height at 20.
  if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // Big-endian: bytes 0, 0, 1, 44 give 300. The unsigned cast stops bytes above 127 from
    // sign-extending.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  uint32_t w = be32(16), h = be32(20);
  // Zero, or above the format's limit of 2^31-1, is not a PNG.
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
  return std::pair<double, double>(w, h);
}

std::optional<Image> image(const std::optional<std::filesystem::path>& bundle, const std::string& name,
                           bool isTemplate) {
  if (!bundle) return std::nullopt;
  auto path = *bundle / "Contents" / "Resources" / (name + ".png");
  std::ifstream in(path, std::ios::binary);
  std::string header(24, '\0');
  if (!in.read(header.data(), 24)) return std::nullopt;
  auto size = pngSize(header);
  if (!size) return std::nullopt;
  Image img;
  img.path = path.string();
  img.width = size->first;
  img.height = size->second;
  img.isTemplate = isTemplate;
  img.accessibilityDescription = "Tavrin";
  return img;
}

Image fitMenuBar(Image img) {
  double aspect = img.width / img.height;
  // 36 by 18 becomes 18 by 9, and 9 by 18 stays. The height must not be zero, which pngSize
  // ensures.
  double w = std::min(18.0 * aspect, 18.0);
  img.width = w;
  img.height = w / aspect;
  return img;
}

std::optional<Image> menuBarImage(const std::optional<std::filesystem::path>& bundle) {
  auto img = image(bundle, "tavrin-mark-white", true);
  if (!img) return std::nullopt;
  return fitMenuBar(*img);
}

}  // namespace tavrin::TavrinBrand
