#pragma once
#include <string>

namespace veltrane {

// Verifies a packaged build and writes a JSON report to `report_path`; returns 0 when it passed, else 1.
int run_self_test(const std::string& report_path);

}  // namespace veltrane
