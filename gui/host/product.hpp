#pragma once

namespace ostrel::gui {

// What the product is called, the id the desktop knows it by, and where its page and icons sit
// among the embedded resources. Set in the top-level CMakeLists.txt, the one home of each.
inline constexpr const char* kProductName = OSTREL_PRODUCT_NAME;
inline constexpr const char* kApplicationId = OSTREL_APP_ID;
inline constexpr const char* kResourceRoot = OSTREL_RESOURCE_ROOT;  // "/dev/ostrel/..."

}  // namespace ostrel::gui
