#pragma once
// The product's names and images in the menu bar, and the names the platform layer is given.
// Any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "basics/TavrinShared.h"
#include "platform/desktop/StatusItem.h"

namespace tavrin {

namespace TavrinBrand {

// The host's own name where it is named outside its log: as the holder of its sleep inhibitor
// lock, and on standard error when it cannot watch for a termination signal.
inline const std::string hostName = "Tavrin Host";
// The main app's program in its bundle when its Info.plist names none fit to run.
inline const std::string appExecutable = "Tavrin";
// How the private folder of each boot begins under the runtime folder.
inline const std::string vsockFolderPrefix = "tavrin-vm-";

// <bundle>/Contents/Resources/<name>.png with its size from the PNG header and
// the accessibility description "Tavrin". Absent when the file is missing or is not a
// PNG: a broken build, which then shows no image but changes nothing else.
std::optional<Image> image(const std::optional<std::filesystem::path>& bundle,
                           const std::string& name = "tavrin-mark-purple", bool isTemplate = false);
// The white mark as a template image fitted into an 18 by 18 point box.
std::optional<Image> menuBarImage(const std::optional<std::filesystem::path>& bundle);
// The fit of a width-by-height image into the 18-point box, keeping its aspect.
Image fitMenuBar(Image image);
// Width and height of a PNG file from its IHDR chunk.
std::optional<std::pair<double, double>> pngSize(const std::string& bytes);

}  // namespace TavrinBrand
}  // namespace tavrin
