// The state a unit's parsers decode into, in two copies: the published one, which value queries,
// restores and accessors see under the lock, and the serial loop's working copy. A parser stages
// the working copy, decodes into it with no lock held (so it may log, and the controller may
// query the device from its log callback), then publishes it under the lock in one copy.
// Copies reuse the vectors' storage, so a steady state allocates nothing. A restore (Write) that
// comes between a Stage and its Publish wins: the parse counts as having come before it.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace host {

template <typename State>
class StagedState {
public:
    // A parser's edit: stages the working copy and publishes it when the scope ends, on every
    // return path. Serial loop only.
    class Edit {
    public:
        explicit Edit(StagedState& owner) : owner_(owner), state_(owner.Stage()) {}
        ~Edit() { owner_.Publish(); }
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;
        State& operator*() const { return state_; }
        State* operator->() const { return &state_; }

    private:
        StagedState& owner_;
        State& state_;
    };
    Edit Begin() { return Edit(*this); }

    // Serial loop only: the working copy, refreshed from what is published.
    State& Stage()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        next_ = published_;
        staged_at_ = writes_;
        return next_;
    }
    // Serial loop only: the working copy as the last Stage left it.
    State& Next() { return next_; }
    // Serial loop only: the working copy becomes what everyone sees.
    void Publish()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (writes_ != staged_at_) {
            next_ = published_;
            return;
        }
        published_ = next_;
    }

    // Runs f on the published state under the lock; f must not call the controller.
    template <typename F>
    decltype(auto) Read(F&& f) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<F>(f)(published_);
    }
    template <typename F>
    decltype(auto) Write(F&& f)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++writes_;
        return std::forward<F>(f)(published_);
    }
    State Copy() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return published_;
    }

private:
    mutable std::mutex mutex_;
    State published_{};
    State next_{};
    std::uint64_t writes_ = 0;     // Write calls so far
    std::uint64_t staged_at_ = 0;  // writes_ when the working copy was staged
};

}  // namespace host
