// The entry point on Windows: the run takes the UTF-16 command line in UTF-8.
#include "run.h"
#include "windows_main.h"

int wmain(int argc, wchar_t** argv) {
    return run_with_wide_arguments(argc, argv, run);
}
