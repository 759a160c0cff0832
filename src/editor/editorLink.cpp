#include "editor/editorLink.h"

#include "core/logging.h"

#include <utility>

EditorLink::EditorLink(std::function<void()> triggerUpdate) : trigger(std::move(triggerUpdate)) {}

bool EditorLink::post(Work work)
{
    std::unique_lock lock(mutex);
    if (!open)
    {
        lock.unlock(); // the work's captures go outside the lock
        return false;
    }
    pending.push_back(std::move(work));
    if (phase != Phase::preRender)
        trigger();
    return true;
}

bool EditorLink::postAfterRender(Work work)
{
    std::unique_lock lock(mutex);
    if (!open)
    {
        lock.unlock();
        return false;
    }
    postRender.push_back(std::move(work));
    if (phase == Phase::idle)
        trigger();
    return true;
}

void EditorLink::triggerUpdate()
{
    std::lock_guard lock(mutex);
    if (open)
        trigger();
}

void EditorLink::setErrorReporter(std::function<void(const std::string&)> errorReporter)
{
    std::lock_guard lock(mutex);
    reporter = std::move(errorReporter);
}

void EditorLink::showError(const std::string& text)
{
    std::function<void(const std::string&)> report;
    {
        std::lock_guard lock(mutex);
        if (open)
            report = reporter;
    }
    if (report)
        report(text); // posts; after a close in between the post is dropped
    else
        LOG_ERROR("Error with no editor to show it: " << text);
}

std::vector<EditorLink::Work> EditorLink::takePending()
{
    std::lock_guard lock(mutex);
    phase = pending.empty() ? Phase::rendering : Phase::preRender;
    return std::exchange(pending, {});
}

std::vector<EditorLink::Work> EditorLink::takePostRender()
{
    std::lock_guard lock(mutex);
    phase = postRender.empty() ? Phase::idle : Phase::postRender;
    if (phase == Phase::idle && !pending.empty() && open)
        trigger(); // work deferred by deferPending
    return std::exchange(postRender, {});
}

void EditorLink::deferPending()
{
    std::lock_guard lock(mutex);
    phase = Phase::rendering;
}

void EditorLink::close()
{
    std::vector<Work> droppedPending;
    std::vector<Work> droppedPostRender;
    std::function<void()> droppedTrigger;
    std::function<void(const std::string&)> droppedReporter;
    {
        std::lock_guard lock(mutex);
        open = false;
        droppedPending = std::exchange(pending, {});
        droppedPostRender = std::exchange(postRender, {});
        droppedTrigger = std::exchange(trigger, nullptr);
        droppedReporter = std::exchange(reporter, nullptr);
    }
}

bool EditorLink::isOpen() const
{
    std::lock_guard lock(mutex);
    return open;
}
