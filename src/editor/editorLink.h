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

#include <cstddef>
#include <deque>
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
    // A render soon, after a change the main window shows. Inside a run
    // whose render is still to come that render shows it, so nothing more
    // is triggered (an action handled in a run costs no second render);
    // otherwise it asks for the next run. Any thread.
    void requestRender();

    // Shows the text to the user through the open editor, which set
    // `reporter` (a post of its own); closed, the text is only logged.
    void showError(const std::string& text);
    void setErrorReporter(std::function<void(const std::string&)> reporter);

    // The runner's side. A run starts with its first take: from then until
    // finishRun, posts trigger nothing (work posted meanwhile is picked up by
    // a later pass of this run, or waits for the next). Each take hands out
    // up to `most` of the oldest queued work, in the order it was posted; the
    // runner drains each queue in passes until it comes back empty or it has
    // done enough for one run. A pass takes a bounded share because threads
    // may post faster than the work runs: the whole queue could then grow
    // without end and hold one pass, and so the message thread, for ever.
    std::vector<Work> takePending(std::size_t most);
    // The run renders now: it shows every change whose render was requested so far.
    void renderStarting();
    std::vector<Work> takePostRender(std::size_t most);
    // Ends the run. True when work is still queued, or a render was
    // requested after the run's render began: the runner then asks for
    // the next run itself, a moment later rather than at once, because
    // JUCE's message queue on Linux dispatches in one go every message posted
    // while it empties; an immediate trigger after every run would keep the
    // message thread there (no input, no painting, no timers) for as long as
    // work keeps arriving.
    bool finishRun();

    // Drops what is queued and refuses everything after. The work is
    // destroyed after the lock is released (a closure's captures may post).
    void close();
    bool isOpen() const;

private:
    mutable std::mutex mutex;
    bool open = true;                                   // guarded by mutex
    std::function<void()> trigger;                      // guarded by mutex
    std::function<void(const std::string&)> reporter;   // guarded by mutex
    std::deque<Work> pending;                           // guarded by mutex
    std::deque<Work> postRender;                        // guarded by mutex
    bool running = false; // between the runner's first take and finishRun; guarded by mutex
    bool renderRequested = false; // during a run, since its render began; guarded by mutex
};
