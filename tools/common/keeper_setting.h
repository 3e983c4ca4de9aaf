// Whether linkmond runs the field keeper beside its service.
#pragma once

namespace tools {

// Not when LINKMOND_KEEPER is "0", "off", "no" or "false" (any case, blanks
// around it ignored); when it is unset or empty, not when "Keeper" in
// section "Linkmond" of system.ini is one of those; on otherwise.
bool keeperEnabledByConfiguration();

}  // namespace tools
