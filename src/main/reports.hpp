#pragma once
#include <string>

namespace velmora::console {

std::string presets_report();
std::string status_report();
void print_presets_report();
void print_status_report();

}  // namespace velmora::console
