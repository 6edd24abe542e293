/*
 * Checks how an image's size is read from raw PNG bytes and how that size is fitted to the menu
 * bar. A helper builds just enough of a PNG to carry a width and height, and the tests then
 * corrupt, shorten or replace it. The fitting cases go on to check the text made from the result.
 */
#include <gtest/gtest.h>

#include "app/TavrinBrand.h"
#include "support/TestEnv.h"

namespace tavrin {
namespace {

std::string pngHeader(uint32_t w, uint32_t h) {
  // The explicit length of 16 keeps the embedded zero bytes, which would otherwise end the string
  // early. Width and height follow as big-endian words.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  return s + std::string(5, '\0');
}

TEST(TavrinBrand, PngSizeFromTheHeader) {
  EXPECT_EQ(TavrinBrand::pngSize(pngHeader(36, 36)), std::make_pair(36.0, 36.0));
  EXPECT_EQ(TavrinBrand::pngSize(pngHeader(640, 480)), std::make_pair(640.0, 480.0));
  EXPECT_FALSE(TavrinBrand::pngSize(pngHeader(0, 36)));
  EXPECT_FALSE(TavrinBrand::pngSize(pngHeader(36, 0x80000000u)));
  // Twenty bytes hold the width but end before the height.
  EXPECT_FALSE(TavrinBrand::pngSize(pngHeader(36, 36).substr(0, 20)));
  EXPECT_FALSE(TavrinBrand::pngSize("GIF89a" + std::string(30, '\0')));
  // The marks that ship.
  auto white = test::readFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "resources/tavrin-mark-white.png");
  EXPECT_TRUE(TavrinBrand::pngSize(white));
}

TEST(TavrinBrand, MenuBarFitKeepsTheAspectInAn18PointBox) {
  struct Case {
    double w, h, fw, fh;
    std::string text;
  };
  // The longer side becomes 18, enlarging small images too: 30x24 scales by 0.6 to 18x14.4.
  const Case cases[] = {{36, 36, 18, 18, "{18, 18}"},
                        {40, 20, 18, 9, "{18, 9}"},
                        {20, 40, 9, 18, "{9, 18}"},
                        {9, 9, 18, 18, "{18, 18}"},
                        {30, 24, 18, 14.4, "{18, 14.4}"}};
  for (auto& c : cases) {
    Image img{"x.png", c.w, c.h, true, "Tavrin"};
    auto fit = TavrinBrand::fitMenuBar(img);
    EXPECT_DOUBLE_EQ(fit.width, c.fw) << c.w << "x" << c.h;
    EXPECT_NEAR(fit.height, c.fh, 1e-9) << c.w << "x" << c.h;
    EXPECT_EQ(sizeText(fit.width, fit.height), c.text);
  }
}

}  // namespace
}  // namespace tavrin
