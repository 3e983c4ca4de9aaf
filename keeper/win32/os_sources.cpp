// The keeper's sources on Windows. The adapter fields are not read here yet:
// the keeper keeps only the zone offset (timeTrusted stays alone, Windows
// itself keeping no clock-synchronisation state).
#include "keeper/keeper.h"

namespace keeper {

std::unique_ptr<NetworkSource> makeOsNetworkSource() { return nullptr; }
std::unique_ptr<EventSource> makeOsEventSource() { return nullptr; }

}  // namespace keeper
