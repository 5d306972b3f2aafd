// Every parser of the AC child, with arbitrary blocks and lengths (see parser_program.h).
#include "parser_program.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz::run_parser_program<fuzz::AcUnit>(data, size);
}
