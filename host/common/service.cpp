#include "host/service.h"

#include <mutex>

struct Service::Impl {
    mutable std::mutex m;
    std::unique_ptr<chThread> thread;  // guarded by m; the current run's thread
    std::string name;                  // guarded by m
    // Host thread only (or after its thread was joined): onStart returned
    // true and onStop has not run yet.
    bool stopDue = false;
    bool startResult = false;  // host thread; read after invoke()
};

Service::Service() : serviceImpl_(std::make_unique<Impl>()) {}

Service::~Service() {
    std::unique_ptr<chThread> thread;
    {
        std::lock_guard<std::mutex> lock(serviceImpl_->m);
        thread = std::move(serviceImpl_->thread);
    }
    // Waits for a call into the instance in progress on the host thread; the
    // thread is then stopped and joined by its destructor.
    detachFromHost();
    thread.reset();
}

bool Service::setupService(const std::string& name, bool flag) {
    std::unique_ptr<chThread> stale;
    chThreadSnap snap;
    chThread* raw = nullptr;
    {
        std::lock_guard<std::mutex> lock(serviceImpl_->m);
        if (serviceImpl_->thread && serviceImpl_->thread->snap().isRunning()) return false;
        stale = std::move(serviceImpl_->thread);  // a run whose onStart failed
        serviceImpl_->name = name;
        serviceImpl_->thread = std::make_unique<chThread>(name);
        raw = serviceImpl_->thread.get();
        snap = raw->snap();
    }
    stale.reset();
    serviceImpl_->stopDue = false;
    serviceImpl_->startResult = false;
    bindToThread(snap);
    if (!raw->start()) {
        detachFromHost();
        return false;
    }
    Impl* impl = serviceImpl_.get();
    auto startTask = [this, impl, raw] {
        const bool ok = onStart();
        impl->startResult = ok;
        impl->stopDue = ok;
        if (!ok) {
            detachFromHost();
            raw->stop();
        }
    };
    if (!flag) return snap.post(this, startTask);
    return snap.invoke(this, startTask) && impl->startResult;
}

void Service::cleanupService() {
    std::unique_ptr<chThread> thread;
    {
        std::lock_guard<std::mutex> lock(serviceImpl_->m);
        thread = std::move(serviceImpl_->thread);
    }
    if (!thread) {
        detachFromHost();
        return;
    }
    Impl* impl = serviceImpl_.get();
    chThread* raw = thread.get();
    auto stopTask = [this, impl, raw] {
        if (impl->stopDue) {
            impl->stopDue = false;
            onStop();
        }
        detachFromHost();
        raw->stop();
    };
    chThreadSnap snap = thread->snap();
    if (snap.isCurrent()) {
        stopTask();
        thread.reset();  // cannot join itself: the loop ends after this call
        return;
    }
    if (!snap.invoke(this, stopTask)) raw->stop();
    thread->join();
    thread.reset();
    detachFromHost();
}

std::string Service::serviceName() const {
    std::lock_guard<std::mutex> lock(serviceImpl_->m);
    return serviceImpl_->name;
}
