// The run report (--json): the record of a run (contract/run_report.h),
// gathered from its events, and written to its file.
#pragma once

#include <string>

#include "contract/run_report.h"
#include "util/file.h"
#include "util/report.h"

namespace kestro {

// Keeps what the report needs of each event as it goes by.
class RunReport final : public Reporter {
   public:
    RunReport();
    void report(const Event& e) override;
    const contract::RunRecord& record() const { return record_; }

   private:
    contract::RunRecord record_;
};

// The report as JSON text.
std::string report_json(const contract::RunRecord& record);

// Writes the report to its file (made when the run began) and renames it into
// place (a FIFO or a device: writes it there, waiting for the reader by
// `wait`); false after an error message to `report`.
bool write_report(const contract::RunRecord& record, PendingFile& file, const WriteWait& wait,
                  Reporter& report);

}  // namespace kestro
