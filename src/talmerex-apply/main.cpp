// The entry point on POSIX systems, which hand the command line over as bytes, as typed.
#include "run.h"

int main(int argc, char** argv) {
    return run(argc, argv);
}
