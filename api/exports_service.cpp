// Thin bodies of the service and adapter-list exports.
#include "api/linkmond.h"
#include "service/network_service.h"

LINKMOND_API const char* getServiceName() { return SERVICE_NAME; }
