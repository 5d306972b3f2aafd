// The KAVEX master fed an arbitrary program of framed replies, line noise, ticks, timeouts,
// control commands, restores, check tasks and value queries (see master_program.h). Beyond
// memory and undefined-behaviour errors it checks that polling never stops for good and that
// the engine tells its line listener of every command written and every sequence ended.
#include <cstddef>
#include <cstdint>

#include "master_program.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    fuzz::MasterHarness h(in.u8());
    h.Run(in);
    h.CheckStillPolling();
    h.CheckEveryDecisionTold();
    h.ctrl->RunTasks();
    return 0;
}
