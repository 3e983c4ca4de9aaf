// The OS-neutral part of named objects; the objects themselves and their
// mutex are in platform/<os>/named_object.cpp.
#include "host/named_object.h"

struct chNamedObjectManager::Impl {};

chNamedObjectManager::chNamedObjectManager() : impl_(std::make_unique<Impl>()) {}
chNamedObjectManager::~chNamedObjectManager() = default;

uCSystemNamedObjectHelper& uCSystemNamedObjectHelper::getInstance() {
    // Never destroyed: threads may still open objects while the process exits.
    static uCSystemNamedObjectHelper* instance = new uCSystemNamedObjectHelper();
    return *instance;
}
