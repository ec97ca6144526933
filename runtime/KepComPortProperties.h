// The published properties of the run-time unit's classes, for form files
// (kep/forms.h) and property editors (kep/designintf.h).
#pragma once

#include "kep/forms.h"

namespace kep {

// TKepComPort in declaration order, with FlowCtrl's nested properties.
KEP_API const TPublishedClass& KepComPortClass();
KEP_API const TPublishedClass& FlowCtrlClass();

// Registers both descriptions with the form-file registry; call it before a
// TKepComPort is written to or read from a form. Repeated calls do nothing.
KEP_API void RegisterKepComPortClasses();

}  // namespace kep
