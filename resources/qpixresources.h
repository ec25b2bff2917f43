#pragma once

// Every path into the program's resource bundles, in one place.
namespace QpixResources {

// The application icon lives in a bundle of its own, beside the tree of device resources.
constexpr char kAppIcon[] = ":/icons/qpix-updater.png"; // 256 x 256
constexpr char kAppIconSmall[] = ":/icons/qpix-updater-48.png";

constexpr char kNoDevicePicture[] = ":/gui/media/png/qpixNone.png";
constexpr char kUnknownDevicePicture[] = ":/gui/media/png/qpixUnknown.png";
constexpr char kHdmiPicture[] = ":/gui/media/png/qpixHDMI.png";
constexpr char kSdiPicture[] = ":/gui/media/png/qpixSDI.png";
constexpr char kFont[] = ":/fonts/Vera.ttf";
// %1 is the manual's file name. The firmware images are named after their versions: builtInImagePath().
constexpr char kManualPattern[] = ":/resources/%1";

} // namespace QpixResources
