// Texts of the step records. Pure functions.
#include "core/records/step_records.hpp"

namespace orvane {

std::string_view step_kind_text(StepKind k) { return k == StepKind::Run ? "run" : "sleep"; }

}  // namespace orvane
