// The page hook's supervisor on Windows (win32/hook_process.cpp): the
// door's own program, started with HOOK_SUPERVISOR_ARGUMENT as its only
// argument, runs the hook in a job object and ends the job at the hook's
// time limit, also when the door has ended first.
#pragma once

namespace host {

constexpr wchar_t HOOK_SUPERVISOR_ARGUMENT[] = L"--page-hook-supervisor";

// The supervisor's whole work; its exit status is the hook's.
int run_hook_supervisor();

}  // namespace host
