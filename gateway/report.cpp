#include "gateway/report.h"
// PLACEHOLDER: replaced by the real implementation.

void report_versions(const list_cell*, const char*) {}
