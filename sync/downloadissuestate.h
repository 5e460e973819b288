#pragma once

#include <atomic>

// Where the download-issue prompt stands. The download workers and the runner
// share it; the runner's only change is PromptOpen -> RetryAnswered.
enum class DownloadIssueState : int
{
    None = 0,          // no prompt
    PromptOpen = 1,    // a prompt waits for its answer; every transfer holds
    RetryAnswered = 2, // the user chose retry; the next failure starts a new round
};

using DownloadIssueFlag = std::atomic<DownloadIssueState>;

inline bool isIssuePromptOpen(const DownloadIssueFlag *state)
{
    return state && state->load(std::memory_order_acquire) == DownloadIssueState::PromptOpen;
}
