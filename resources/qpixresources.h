#pragma once

// The application icon lives in a bundle of its own, beside the tree of device resources.
namespace QpixResources {

constexpr char kAppIcon[] = ":/icons/qpix-updater.png"; // 256 x 256
constexpr char kAppIconSmall[] = ":/icons/qpix-updater-48.png";

} // namespace QpixResources
