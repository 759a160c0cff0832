#pragma once

// The editor's queues and its update trigger, in an object that outlives the
// editor. Everything that may finish after the editor has closed (service
// continuations on worker threads, timers, other threads) holds this by
// shared pointer and never the editor itself: while the editor is open a
// post queues work for its message-thread runner; once the editor's
// destructor has closed the link, posts are dropped, a reported error is only
// logged, and the queued work is gone without having run.
//
// Queued work runs only from the editor's runner on the message thread, so a
// queued closure may use the editor: while it runs, the editor exists.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EditorLink
{
public:
    using Work = std::function<void()>;

    // `trigger` asks the owner for one run of its queue runner soon (JUCE's
    // coalescing asynchronous update); it is called with the link's lock held
    // and never after close.
    explicit EditorLink(std::function<void()> trigger);
    EditorLink(const EditorLink&) = delete;
    EditorLink& operator=(const EditorLink&) = delete;

    // Work for the next run: before its render, or after it. False (and the
    // work dropped, unrun) once closed. Any thread.
    bool post(Work work);
    bool postAfterRender(Work work);
    // A run without new work (a render is due). Any thread.
    void triggerUpdate();

    // Shows the text to the user through the open editor, which set
    // `reporter` (a post of its own); closed, the text is only logged.
    void showError(const std::string& text);
    void setErrorReporter(std::function<void(const std::string&)> reporter);

    // The runner's side: takes the whole queue out. The runner drains each
    // queue until it comes back empty (or defers the pre-render rest), so
    // work posted meanwhile to a queue that is still to be drained in this
    // run triggers no second run.
    std::vector<Work> takePending();
    std::vector<Work> takePostRender();
    // Ends this run's pre-render passes with work still queued, which then
    // waits for the next run: threads that post faster than the work runs
    // must not keep the message thread in one run for ever.
    void deferPending();

    // Drops what is queued and refuses everything after. The work is
    // destroyed after the lock is released (a closure's captures may post).
    void close();
    bool isOpen() const;

private:
    mutable std::mutex mutex;
    bool open = true;                                   // guarded by mutex
    std::function<void()> trigger;                      // guarded by mutex
    std::function<void(const std::string&)> reporter;   // guarded by mutex
    std::vector<Work> pending;                          // guarded by mutex
    std::vector<Work> postRender;                       // guarded by mutex
    // Where the runner is, as far as its takes tell: guarded by mutex.
    enum class Phase
    {
        idle,       // between runs: every post triggers
        preRender,  // draining pendingWork: a post is picked up by this run
        rendering,  // pendingWork drained: a post waits for the next run
        postRender, // draining postRenderWork
    } phase = Phase::idle;
};
