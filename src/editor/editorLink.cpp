/*
 * Holds two queues of work, a render request and the trigger that asks for an update run, all
 * under one mutex. takePending and takePostRender mark a run as in progress; finishRun ends it and
 * tells the caller whether another is due. Closing drops the queued work and callbacks, after
 * which posts are refused.
 */
#include "editor/editorLink.h"

#include "core/logging.h"

#include <algorithm>
#include <iterator>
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
    // During a run no trigger is needed: finishRun finds the queued work and returns true. The
    // call is made under the mutex, so close cannot clear the trigger midway.
    if (!running)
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
    if (!running)
        trigger();
    return true;
}

void EditorLink::triggerUpdate()
{
    std::lock_guard lock(mutex);
    if (open)
        trigger();
}

void EditorLink::requestRender()
{
    std::lock_guard lock(mutex);
    if (!open)
        return;
    // A request made during a run is only remembered; renderStarting clears it if it came before
    // the render, otherwise finishRun reports it.
    if (running)
        renderRequested = true;
    else
        trigger();
}

void EditorLink::setErrorReporter(std::function<void(const std::string&)> errorReporter)
{
    std::lock_guard lock(mutex);
    reporter = std::move(errorReporter);
}

void EditorLink::showError(const std::string& text)
{
    // Copied under the lock but called after it is released, because the reporter posts and
    // posting takes the same mutex.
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

namespace
{
std::vector<EditorLink::Work> takeFront(std::deque<EditorLink::Work>& queue, std::size_t most)
{
    // With five items queued and a limit of three, the oldest three move out in order and two stay
    // for a later take.
    const auto count = static_cast<std::ptrdiff_t>(std::min(most, queue.size()));
    std::vector<EditorLink::Work> taken(std::make_move_iterator(queue.begin()),
                                        std::make_move_iterator(queue.begin() + count));
    queue.erase(queue.begin(), queue.begin() + count);
    return taken;
}
} // namespace

std::vector<EditorLink::Work> EditorLink::takePending(std::size_t most)
{
    std::lock_guard lock(mutex);
    // Set under the same lock as the take, so work posted afterwards waits for finishRun instead
    // of firing the trigger.
    running = true;
    return takeFront(pending, most);
}

void EditorLink::renderStarting()
{
    std::lock_guard lock(mutex);
    renderRequested = false;
}

std::vector<EditorLink::Work> EditorLink::takePostRender(std::size_t most)
{
    std::lock_guard lock(mutex);
    running = true;
    return takeFront(postRender, most);
}

bool EditorLink::finishRun()
{
    std::lock_guard lock(mutex);
    running = false;
    const bool renderDue = std::exchange(renderRequested, false);
    // Work left behind by a take's limit also counts as due, while a closed link never asks for
    // another run.
    return open && (!pending.empty() || !postRender.empty() || renderDue);
}

void EditorLink::close()
{
    // Declared outside the locked scope so that the dropped work and callbacks are destroyed once
    // the mutex is free, since their captures may run destructors of their own.
    std::deque<Work> droppedPending;
    std::deque<Work> droppedPostRender;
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
