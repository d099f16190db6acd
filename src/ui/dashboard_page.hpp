#pragma once
#include <string_view>

namespace velmora::ui {

// The dashboard document, embedded at build time.
std::string_view dashboard_page();

}  // namespace velmora::ui
